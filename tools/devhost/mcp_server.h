// A small MCP server: one JSON-RPC message in, one HTTP answer out, or a
// live answer the host drives over time. No sockets here, so the protocol
// logic stays easy to read and to test.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calls.h"

namespace kalvorn::devhost {

inline constexpr const char* kServerName = "kalvorn-devhost";
inline constexpr const char* kServerVersion = "0.2.0";
// Newest first; an initialize asking for anything else gets the first.
inline constexpr const char* kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
// The revision without initialize, whose requests name their version in
// _meta and mirror their method and name into headers.
inline constexpr const char* kModernVersion = "2026-07-28";

// Which revisions the host speaks: the 2025 ones alone (sessions, a
// standing stream, questions on the call's stream), the modern one alone,
// or both on one endpoint.
enum class Era { kBoth, k2025, k2026 };

struct McpRequest {
  Era era = Era::kBoth;
  std::string_view session;  // a session the host checked; empty without one
  std::string_view body;
  bool acceptsEventStream = false;
  std::string_view protocolVersionHeader;  // "MCP-Protocol-Version", empty when absent
  std::optional<std::string_view> methodHeader;  // "Mcp-Method"
  std::optional<std::string_view> nameHeader;    // "Mcp-Name"
  // "Mcp-Param-{Name}": the name part as sent, and the value.
  std::vector<std::pair<std::string_view, std::string_view>> paramHeaders;
};

using Clock = std::chrono::steady_clock;

// A live answer's connection, as the host provides it.
class Channel {
 public:
  enum class Wait { kDeadline, kWoken, kClosed };
  virtual ~Channel() = default;
  // One JSON-RPC message: an event on an event stream (it leaves at once),
  // else the whole JSON body. False once the client is gone.
  virtual bool Send(std::string_view message) = 0;
  // A comment that keeps a quiet event stream open; nothing on JSON.
  virtual bool KeepAlive() = 0;
  // Returns at the deadline, on a wake-up, or when the client closes.
  virtual Wait WaitUntil(Clock::time_point deadline) = 0;
  // Safe from any thread and never blocks: ends the current or next wait.
  virtual void Wake() = 0;
};

struct McpAnswer {
  int status = 200;
  std::string contentType;  // empty: no body at all
  std::string body;
  // When set, the answer takes time: the host opens it (an event stream when
  // contentType says so) and runs this on the connection's thread. Nothing
  // sent means no answer at all.
  std::function<void(Channel&)> live;
};

// `calls` is what this request shares with the others under way.
McpAnswer HandleMcp(const McpRequest& req, Calls& calls);

// The session's standing stream of the 2025 revisions (a GET without
// Last-Event-ID): its notifications until the client closes it, the session
// ends or the host stops. 409 when the session has one open.
McpAnswer StandingStream(std::string session, Calls& calls);

// One server-sent event carrying `json` as its data.
std::string SseEvent(std::string_view json);

}  // namespace kalvorn::devhost
