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

using NameKey = MethodRule::NameKey;
using Order = MethodRule::Order;
using Learns = MethodRule::Learns;
using Served = MethodRule::Served;

// Every notification is a fence: notifications/initialized must reach the
// host after what came before it and before what follows. Looked up in
// order: the most frequent first.
constexpr MethodRule kRules[] = {
    {.request = true},
    {.request = false, .order = Order::Fence, .served = Served::Dropped},
    {.method = "tools/call", .request = true, .nameKey = NameKey::Name, .paramHeaders = true, .asksInput = true},
    {.method = "initialize", .request = true, .order = Order::Barrier, .learns = Learns::Version, .opensSession = true,
     .served = Served::Initialize},
    {.method = "notifications/initialized", .request = false, .order = Order::Fence, .sessionReady = true,
     .served = Served::Dropped},
    {.method = "tools/list", .request = true, .learns = Learns::Tools, .cached = true},
    {.method = "prompts/list", .request = true, .cached = true},
    {.method = "resources/list", .request = true, .cached = true},
    {.method = "resources/templates/list", .request = true, .cached = true},
    {.method = "server/discover", .request = true, .discovers = true},
    {.method = "prompts/get", .request = true, .nameKey = NameKey::Name, .asksInput = true},
    {.method = "resources/read", .request = true, .nameKey = NameKey::Uri, .asksInput = true, .cached = true},
    {.method = "subscriptions/listen", .request = true, .listens = true},
    {.method = "notifications/cancelled", .request = false, .order = Order::Fence, .cancels = true,
     .served = Served::Dropped},
    {.method = "notifications/tools/list_changed", .request = false, .order = Order::Fence, .toolsChanged = true,
     .served = Served::Dropped},
    {.method = "ping", .request = true, .served = Served::Empty},
    {.method = "logging/setLevel", .request = true, .served = Served::SetLevel},
    {.method = "resources/subscribe", .request = true, .served = Served::Subscribe},
    {.method = "resources/unsubscribe", .request = true, .served = Served::Unsubscribe},
    {.method = "notifications/subscriptions/acknowledged", .request = false, .order = Order::Fence,
     .served = Served::Dropped, .listening = true},
};

}  // namespace

const MethodRule& RuleOf(bool request, std::string_view method) {
  for (const auto& r : kRules)
    if (r.request == request && !r.method.empty() && r.method == method) return r;
  return kRules[request ? 0 : 1];
}

namespace {

bool says(const Envelope& e, bool MethodRule::* flag) {
  for (const auto& r : kRules)
    if (r.*flag && e.MethodIs(r.method)) return true;
  return false;
}

}  // namespace

bool SaysToolsChanged(const Envelope& e) { return says(e, &MethodRule::toolsChanged); }
bool SaysListening(const Envelope& e) { return says(e, &MethodRule::listening); }

Message Classify(std::string_view line, std::vector<json::Member>& members) {
  Message m;
  m.line = std::string(line);
  About about;
  const Spans s = Read(m.line, members, &about);
  Envelope e(m.line, s);
  if (!s.object) return m;
  m.argumentsAt = s.arguments;
  m.metaAt = s.exactMeta;
  m.paramsAt = s.params;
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
  m.rule = &RuleOf(static_cast<bool>(s.id.folded), m.hasMethod ? std::string_view(m.method) : std::string_view());
  m.listen = m.rule->listens;
  m.metaPlain = !s.params;
  if (json::KindOf(e.params()) != json::Kind::Object) return m;
  m.metaPlain = !about.meta || (about.meta.off == s.exactMeta.off && about.meta.len == s.exactMeta.len &&
                                json::KindOf(e.get(s.exactMeta)) == json::Kind::Object);
  // What a call is about, the cancel's target, and the protocol version the
  // message names.
  const NameKey key = m.rule->nameKey;
  std::string_view name =
      key == NameKey::None ? std::string_view() : e.get(key == NameKey::Uri ? about.uri : about.name);
  if (m.rule->cancels && about.requestId) {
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
