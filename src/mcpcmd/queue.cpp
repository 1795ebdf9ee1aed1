#include "mcpcmd/queue.h"

#include <utility>

namespace kalvorn::mcpcmd {

void Queue::Push(Message m) {
  bytes_ += m.line.size();
  q_.push_back(std::move(m));
}

Message Queue::Pop() {
  Message m = std::move(q_.front());
  q_.pop_front();
  bytes_ -= m.line.size();
  return m;
}

bool Queue::DropRequest(std::string_view id) {
  for (auto it = q_.begin(); it != q_.end(); ++it) {
    if (it->kind != Message::Kind::Request || !SameID(it->id, id)) continue;
    bytes_ -= it->line.size();
    q_.erase(it);
    return true;
  }
  return false;
}

}  // namespace kalvorn::mcpcmd
