#include "hookcmd/args.h"

#include <cstddef>
#include <utility>

namespace kalvorn::hookcmd {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAlnum(char c) { return isAlpha(c) || (c >= '0' && c <= '9'); }

// 1 to 64 bytes: a first byte accepted by `first`, then letters, digits, '_'
// or '-'. Bytes outside ASCII never pass.
bool matchName(std::string_view v, bool (*first)(char)) {
  if (v.empty() || v.size() > 64 || !first(v[0])) return false;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (!isAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

bool MatchAgent(std::string_view v) { return matchName(v, isAlnum); }
bool MatchEvent(std::string_view v) { return matchName(v, isAlpha); }

FlagValue firstFlagValue(std::span<const std::string> args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // "--agent value"; as the last argument it has no value and is skipped.
    if (a == name && i + 1 < args.size()) return {args[i + 1], true};
    // "--agent=value", the value possibly empty.
    if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=')
      return {std::string(a.substr(name.size() + 1)), true};
  }
  return {};
}

FlagValue validatedAgent(std::string_view candidate) {
  if (!MatchAgent(candidate)) return {};
  return {std::string(candidate), true};
}

std::string validatedEvent(std::string_view candidate) {
  if (!MatchEvent(candidate)) return {};
  return std::string(candidate);
}

Args parseArgs(std::span<const std::string> args) {
  const FlagValue agentFlag = firstFlagValue(args, "--agent");
  if (!agentFlag.found) return {};
  FlagValue agent = validatedAgent(agentFlag.value);
  // Without a valid agent the event option is never looked at.
  if (!agent.found) return {};
  Args out;
  out.agent = std::move(agent.value);
  out.ok = true;
  if (const FlagValue ev = firstFlagValue(args, "--event"); ev.found) out.event = validatedEvent(ev.value);
  return out;
}

}  // namespace kalvorn::hookcmd
