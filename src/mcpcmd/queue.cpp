#include "mcpcmd/queue.h"

#include <utility>

namespace kalvorn::mcpcmd {

size_t Queue::cost(const Message& m) {
  size_t heap = 0;
  for (const std::string* s : {&m.line, &m.id, &m.method, &m.name, &m.version, &m.cancelTarget})
    if (s->capacity() > std::string().capacity()) heap += s->capacity() + 1;
  return sizeof(Message) + heap;
}

void Queue::Push(Message m) {
  bytes_ += cost(m);
  if (m.kind == Message::Kind::Notification) notifications_ += cost(m);
  q_.push_back(std::move(m));
}

Message Queue::Pop() {
  Message m = std::move(q_.front());
  q_.pop_front();
  bytes_ -= cost(m);
  if (m.kind == Message::Kind::Notification) notifications_ -= cost(m);
  return m;
}

bool Queue::DropRequest(std::string_view id) {
  for (auto it = q_.begin(); it != q_.end(); ++it) {
    if (it->kind != Message::Kind::Request || !SameID(it->id, id)) continue;
    bytes_ -= cost(*it);
    q_.erase(it);
    return true;
  }
  return false;
}

}  // namespace kalvorn::mcpcmd
