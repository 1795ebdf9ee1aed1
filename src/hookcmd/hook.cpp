#include "hookcmd/hook.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/sys.h"
#include "hookcmd/args.h"
#include "json/json.h"
#include "transport/transport.h"

namespace kalvorn::hookcmd {

using Clock = std::chrono::steady_clock;

// poll() with a deadline does what a reader thread beside a timer would,
// without a thread: a writer that keeps the stream open costs exactly the wait.
std::string readStdin(int fd, std::chrono::milliseconds wait) {
  struct stat st;
  if (sys::fstat(fd, &st) != 0 || S_ISCHR(st.st_mode)) return "";
  auto deadline = Clock::now() + wait;
  std::string data;
  while (data.size() < kMaxPayload) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    int rc = sys::poll(&p, 1, static_cast<int>(left));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    if (rc == 0) return "";
    char buf[16 * 1024];  // no zero-filled growth of the payload string
    size_t want = std::min(kMaxPayload - data.size(), sizeof buf);
    ssize_t n = sys::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return "";
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;  // the limit is not an error: the first 1 MiB is the payload
}

envelope buildEnvelope(std::string_view agent, std::string_view event, std::string_view payload,
                       std::string_view version) {
  envelope e;
  timespec ts;
  (void)clock_gettime(CLOCK_REALTIME, &ts);
  e.ReceivedAt = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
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
    (void)client->Post(transport::Context::Background(), "/agent/event", body, nullptr,
                       std::chrono::milliseconds(800));
  } catch (...) {
    // Silence is the contract: nothing may reach the agent.
  }
}

}  // namespace kalvorn::hookcmd
