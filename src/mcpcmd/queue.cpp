#include "mcpcmd/queue.h"

#include <utility>

namespace kalvorn::mcpcmd {

namespace {

// The value of a string member, decoded only when it holds escapes.
bool stringIs(std::string_view raw, std::string_view want) {
  if (raw.size() < 2 || raw.front() != '"') return false;
  std::string_view inner = raw.substr(1, raw.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == want;
  return json::DecodeString(raw) == want;
}

}  // namespace

Message Classify(std::string_view line, std::vector<json::Member>& members) {
  Message m;
  m.line = std::string(line);
  members.clear();
  auto kind = json::ReadTop(line, members);
  if (!kind || *kind != json::Kind::Object) return m;
  // Keys match exactly or without regard to case; the last one wins.
  const json::Member *id = nullptr, *method = nullptr, *params = nullptr;
  bool answer = false;
  for (const auto& mem : members) {
    if (json::FoldEqual(mem.key, "id")) id = &mem;
    else if (json::FoldEqual(mem.key, "method")) method = &mem;
    else if (json::FoldEqual(mem.key, "params")) params = &mem;
    else if (json::FoldEqual(mem.key, "result") || json::FoldEqual(mem.key, "error")) answer = true;
  }
  if (id) {
    m.hasId = true;
    m.id = std::string(id->value);
  }
  if (method) {
    m.kind = id ? Message::Kind::Request : Message::Kind::Notification;
    if (id && stringIs(method->value, "subscriptions/listen")) m.listen = true;
    if (!id && params && stringIs(method->value, "notifications/cancelled")) {
      std::vector<json::Member> inner;
      if (auto k = json::ReadTop(params->value, inner); k && *k == json::Kind::Object) {
        const json::Member* target = nullptr;
        for (const auto& mem : inner)
          if (json::FoldEqual(mem.key, "requestId")) target = &mem;
        if (target) {
          m.cancel = true;
          m.cancelled = std::string(target->value);
        }
      }
    }
  } else if (id && answer) {
    m.kind = Message::Kind::Response;
  }
  return m;
}

bool SameID(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto ka = json::KindOf(a), kb = json::KindOf(b);
  if (ka != kb) return false;
  if (ka == json::Kind::String) return json::DecodeString(a) == json::DecodeString(b);
  if (ka == json::Kind::Number) {
    auto x = json::ParseInt(a), y = json::ParseInt(b);
    return x && y && *x == *y;
  }
  return false;
}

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
