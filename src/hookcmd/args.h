#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kalvorn::hookcmd {

inline constexpr std::string_view kAgentPattern = "^[a-zA-Z0-9][a-zA-Z0-9_-]{0,63}$";
inline constexpr std::string_view kEventPattern = "^[a-zA-Z][a-zA-Z0-9_-]{0,63}$";

bool MatchAgent(std::string_view v);
bool MatchEvent(std::string_view v);

struct FlagValue {
  std::string value;
  bool found = false;
};

struct Args {
  std::string agent;
  std::string event;
  bool ok = false;  // a valid agent name was found
};

FlagValue firstFlagValue(std::span<const std::string> args, std::string_view name);
// The candidate and true when it matches, else empty and false.
FlagValue validatedAgent(std::string_view candidate);
std::string validatedEvent(std::string_view candidate);
Args parseArgs(std::span<const std::string> args);

}  // namespace kalvorn::hookcmd
