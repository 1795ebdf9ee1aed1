// Terminal, worktree and project identifiers from the environment, each kept
// only when it has the exact shape of its kind.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kalvorn::routing {

// The accepted shapes, as patterns; the matchers below implement them by hand
// (std::regex would cost millions of instructions at every start).
inline constexpr std::string_view kTerminalPattern =
    "^(?:(?:apprunner-)?[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}|[0-9]{1,20})$";
inline constexpr std::string_view kWorktreePattern = "^wt-[0-9a-z]{1,16}$";
inline constexpr std::string_view kProjectPattern =
    "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$";

bool MatchTerminal(std::string_view v);
bool MatchWorktree(std::string_view v);
bool MatchProject(std::string_view v);

using Matcher = bool (*)(std::string_view);

struct Routing {
  std::optional<std::string> TerminalID;
  std::optional<std::string> WorktreeID;
  std::optional<std::string> ProjectID;

  std::map<std::string, std::string> Headers() const;
};

// The variable's value when it is set and matches, else absent.
std::optional<std::string> validatedEnv(const char* name, Matcher m);

Routing FromEnv();

}  // namespace kalvorn::routing
