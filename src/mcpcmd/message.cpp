#include "mcpcmd/message.h"

#include <utility>

namespace kalvorn::mcpcmd {

namespace {

// A string member's value, decoded only when it holds escapes.
std::string decoded(std::string_view raw) {
  std::string_view inner = raw.substr(1, raw.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  return json::DecodeString(raw);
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
  if (!method) {
    if (id && answer) m.kind = Message::Kind::Response;
    return m;
  }
  m.kind = id ? Message::Kind::Request : Message::Kind::Notification;
  if (json::KindOf(method->value) == json::Kind::String) {
    m.hasMethod = true;
    m.method = decoded(method->value);
  }
  if (id && m.method == "subscriptions/listen") m.listen = true;
  if (!params || json::KindOf(params->value) != json::Kind::Object) return m;
  // The params' own members: the cancel's target, what a call is about, and
  // the protocol version the message names. The line's members are done
  // with, so their room takes these; the line was validated whole.
  std::string_view paramsText = params->value;
  std::vector<json::Member>& inner = members;
  json::ReadMembers(paramsText, inner);
  const json::Member *target = nullptr, *name = nullptr, *meta = nullptr;
  std::string_view nameKey = m.method == "resources/read" ? "uri" : "name";
  bool named = m.kind == Message::Kind::Request &&
               (m.method == "tools/call" || m.method == "prompts/get" || m.method == "resources/read");
  for (const auto& mem : inner) {
    if (json::FoldEqual(mem.key, "requestId")) target = &mem;
    else if (named && json::FoldEqual(mem.key, nameKey)) name = &mem;
    else if (json::FoldEqual(mem.key, "_meta")) meta = &mem;
  }
  if (!id && target && m.method == "notifications/cancelled") {
    m.cancel = true;
    m.cancelTarget = std::string(target->value);
  }
  if (name && json::KindOf(name->value) == json::Kind::String) {
    m.hasName = true;
    m.name = decoded(name->value);
  }
  if (meta && json::KindOf(meta->value) == json::Kind::Object) {
    std::vector<json::Member> metaMembers;
    json::ReadMembers(meta->value, metaMembers);
    for (const auto& mem : metaMembers)
      if (mem.key == "io.modelcontextprotocol/protocolVersion" && json::KindOf(mem.value) == json::Kind::String)
        m.version = decoded(mem.value);
  }
  return m;
}

std::optional<std::string> extractRequestID(std::string_view line) {
  std::vector<json::Member> members;
  Message m = Classify(line, members);
  if (!m.hasId) return std::nullopt;
  return std::move(m.id);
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

}  // namespace kalvorn::mcpcmd
