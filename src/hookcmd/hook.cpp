#include "hookcmd/hook.h"

#include <chrono>

#include "hookcmd/args.h"
#include "json/json.h"
#include "transport/transport.h"

namespace kalvorn::hookcmd {

envelope buildEnvelope(std::string_view agent, std::string_view event, std::string_view payload,
                       std::string_view version) {
  envelope e;
  e.ReceivedAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  e.Routing = routing::FromEnv();
  e.Agent = agent;
  e.CLIVersion = version;
  e.EventName = event;
  if (payload.size() >= 3 && payload.substr(0, 3) == "\xEF\xBB\xBF") payload.remove_prefix(3);
  if (payload.empty()) return e;
  if (json::Valid(payload)) {
    e.Event = payload;
  } else {
    json::Writer w(e.Event);
    w.BeginObject();
    w.Key("raw");
    w.String(payload);
    w.EndObject();
  }
  return e;
}

bool writeEnvelope(const envelope& e, std::string& out) {
  auto optional = [](json::Writer& w, const std::optional<std::string>& v) {
    if (v) w.String(*v);
    else w.Null();
  };
  json::Writer w(out);
  w.BeginObject();
  w.Key("agent");
  w.String(e.Agent);
  w.Key("receivedAt");
  w.Int(e.ReceivedAt);
  w.Key("cliVersion");
  w.String(e.CLIVersion);
  w.Key("routing");
  w.BeginObject();
  w.Key("terminalId");
  optional(w, e.Routing.TerminalID);
  w.Key("worktreeId");
  optional(w, e.Routing.WorktreeID);
  w.Key("projectId");
  optional(w, e.Routing.ProjectID);
  w.EndObject();
  if (!e.Event.empty()) {
    w.Key("event");
    if (!w.Raw(e.Event)) return false;
  }
  if (!e.EventName.empty()) {
    w.Key("eventName");
    w.String(e.EventName);
  }
  w.EndObject();
  return true;
}

void Run(std::span<const std::string> args, std::string_view version) {
  try {
    Args a = parseArgs(args);
    if (!a.ok) return;
    auto client = transport::New();
    if (!client) return;
    std::string payload = readStdin();
    envelope e = buildEnvelope(a.agent, a.event, payload, version);
    std::string body;
    if (!writeEnvelope(e, body)) return;
    // Nothing in the answer is used: its body is dropped as it comes.
    transport::ExchangeOptions opt;
    opt.limit = std::chrono::milliseconds(800);
    opt.dropBody = true;
    (void)client->Send("/agent/event", body, nullptr, opt);
  } catch (...) {
    // Silence is the contract: nothing may reach the agent.
  }
}

}  // namespace kalvorn::hookcmd
