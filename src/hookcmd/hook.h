// The hook relay: one envelope per agent event, posted once, never a word on
// any output, whatever happens.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "routing/routing.h"

namespace kalvorn::hookcmd {

inline constexpr size_t kMaxPayload = size_t{1024} * 1024;

struct envelope {
  std::string Agent;
  int64_t ReceivedAt = 0;
  std::string CLIVersion;
  routing::Routing Routing;
  std::string Event;  // raw JSON text; empty: left out
  std::string EventName;
};

// Reads stdin to its end within one second, at most kMaxPayload bytes; empty
// on a character device, a read error or when the second runs out.
std::string readStdin(int fd = 0, std::chrono::milliseconds wait = std::chrono::milliseconds(1000));

envelope buildEnvelope(std::string_view agent, std::string_view event, std::string_view payload,
                       std::string_view version);

// The request body: compact JSON; false when it cannot be written.
bool writeEnvelope(const envelope& e, std::string& out);

void Run(std::span<const std::string> args, std::string_view version);

}  // namespace kalvorn::hookcmd
