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
  About about;
  const Spans s = Read(m.line, members, &about);
  Envelope e(m.line, s);
  if (!s.object) return m;
  m.argumentsAt = s.arguments;
  m.metaAt = s.exactMeta;
  if (s.id.folded) {
    m.hasId = true;
    m.id = std::string(e.id());
  }
  if (!s.method.folded) {
    if (s.id.folded && (s.result.folded || s.error.folded)) m.kind = Message::Kind::Response;
    return m;
  }
  m.kind = s.id.folded ? Message::Kind::Request : Message::Kind::Notification;
  if (json::KindOf(e.method()) == json::Kind::String) {
    m.hasMethod = true;
    m.method = decoded(e.method());
  }
  if (s.id.folded && m.method == "subscriptions/listen") m.listen = true;
  if (json::KindOf(e.params()) != json::Kind::Object) return m;
  // What a call is about, the cancel's target, and the protocol version the
  // message names.
  bool named = m.kind == Message::Kind::Request &&
               (m.method == "tools/call" || m.method == "prompts/get" || m.method == "resources/read");
  std::string_view name = named ? e.get(m.method == "resources/read" ? about.uri : about.name) : std::string_view();
  if (!s.id.folded && about.requestId && m.method == "notifications/cancelled") {
    m.cancel = true;
    m.cancelTarget = std::string(e.get(about.requestId));
  }
  if (json::KindOf(name) == json::Kind::String && !name.empty()) {
    m.hasName = true;
    m.name = decoded(name);
  }
  if (std::string_view meta = e.get(about.meta); !meta.empty() && json::KindOf(meta) == json::Kind::Object) {
    json::ReadMembers(meta, members);
    for (const auto& mem : members)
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

}  // namespace kalvorn::mcpcmd
