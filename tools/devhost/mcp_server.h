// A small stateless MCP server: one JSON-RPC message in, one HTTP answer out.
// No sockets here, so the protocol logic stays easy to read and to test.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kalvorn::devhost {

inline constexpr const char* kServerName = "kalvorn-devhost";
inline constexpr const char* kServerVersion = "0.2.0";
// Newest first; an initialize asking for anything else gets the first.
inline constexpr const char* kProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

struct McpRequest {
  std::string_view body;
  bool acceptsEventStream = false;
  std::string_view protocolVersionHeader;  // "MCP-Protocol-Version", empty when absent
};

struct McpAnswer {
  int status = 200;
  std::string contentType;  // empty: no body at all
  std::string body;
  // When not empty: an event stream sent chunked, one event per chunk with a
  // short pause before each later one, so the client sees them arrive apart.
  std::vector<std::string> events;
};

McpAnswer HandleMcp(const McpRequest& req);

// One server-sent event carrying `json` as its data.
std::string SseEvent(std::string_view json);

}  // namespace kalvorn::devhost
