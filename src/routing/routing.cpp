/*
 * Tests values character by character for the shape of a terminal, worktree or project identifier
 * and turns those that pass into headers. FromEnv reads each variable through validatedEnv with
 * its matcher. A value of the wrong shape is dropped without an error, just like an unset one, and
 * Headers then leaves that header out.
 */
#include "routing/routing.h"

#include <cstddef>

#include "base/env.h"

namespace kalvorn::routing {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isLowerAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z'); }

// 8-4-4-4-12 hexadecimal digits of either case, nothing around them.
bool isUUID(std::string_view v) {
  if (v.size() != 36) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The groups of 8-4-4-4-12 put hyphens at 8, 8+1+4 = 13, 18 and 23; the last 12 digits fill 24
    // to 35.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? v[i] != '-' : !isHex(v[i])) return false;
  }
  return true;
}

// Bounds the length, not the number: with maxLen 20, twenty nines pass, and so do leading zeros.
bool isDecimal(std::string_view v, std::size_t maxLen) {
  if (v.empty() || v.size() > maxLen) return false;
  for (char c : v)
    if (!isDigit(c)) return false;
  return true;
}

}  // namespace

bool MatchTerminal(std::string_view v) {
  constexpr std::string_view kPrefix = "apprunner-";
  if (isDecimal(v, 20) || isUUID(v)) return true;
  // The prefix test comes first because substr throws when its start lies beyond the end.
  return v.starts_with(kPrefix) && isUUID(v.substr(kPrefix.size()));
}

bool MatchWorktree(std::string_view v) {
  constexpr std::string_view kPrefix = "wt-";
  if (!v.starts_with(kPrefix)) return false;
  v.remove_prefix(kPrefix.size());
  // "wt-" alone fails here; the longest value accepted has 3 + 16 = 19 characters.
  if (v.empty() || v.size() > 16) return false;
  for (char c : v)
    if (!isLowerAlnum(c)) return false;
  return true;
}

bool MatchProject(std::string_view v) { return isUUID(v); }

std::optional<std::string> validatedEnv(const char* name, Matcher m) {
  auto value = Getenv(name);
  // Taken as stored: no trimming, so a stray newline or blank rejects it.
  if (!value || !m(*value)) return std::nullopt;
  return value;
}

Routing FromEnv() {
  Routing r;
  r.TerminalID = validatedEnv("KALVORN_TERMINAL_ID", MatchTerminal);
  r.WorktreeID = validatedEnv("KALVORN_WORKTREE_ID", MatchWorktree);
  r.ProjectID = validatedEnv("KALVORN_PROJECT_ID", MatchProject);
  return r;
}

std::map<std::string, std::string> Routing::Headers() const {
  std::map<std::string, std::string> h;
  if (TerminalID) h.emplace("X-Kalvorn-Terminal-Id", *TerminalID);
  if (WorktreeID) h.emplace("X-Kalvorn-Worktree-Id", *WorktreeID);
  if (ProjectID) h.emplace("X-Kalvorn-Project-Id", *ProjectID);
  return h;
}

}  // namespace kalvorn::routing
