/*
 * Checks how the hook command matches names, looks up flags and parses its arguments. The two
 * matchers are first compared with their regular expressions over a shared list of edge names plus
 * candidates built from seeds, then pinned by a few literal cases. parseArgs is driven by a table
 * of argument lists with the expected agent, event and ok flag. Flag lookup and the validating
 * helpers have tests of their own, so a failing table row can be traced to the step that changed.
 */
#include "hookcmd/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matcher_oracle.h"

namespace kalvorn::hookcmd {
namespace {

const std::string k64 = "a" + std::string(62, 'b') + "Z";  // 64 characters
// Built from k64, so it must stay below it: both are initialised in order of definition. The pair
// brackets the length limit, with 64 characters accepted and 65 refused.
const std::string k65 = k64 + "9";

// Several entries change one property at a time. "9" + k64.substr(1) is still 64 characters long,
// so just its first character can decide the result, and k64.substr(1) + "\n" is also 64 long, so
// it must fail for the newline and not for its length.
const std::vector<std::string> kNameEdges = {
    "",
    "a",
    "A",
    "9",
    "-",
    "_",
    "claude-code",
    "claude_code",
    "Claude9",
    "9claude",
    "PreToolUse",
    "pre-tool_use-2",
    k64,
    k65,
    "9" + k64.substr(1),
    "-" + k64.substr(1),
    "-a",
    "_a",
    "a\n",
    k64 + "\n",
    k64.substr(1) + "\n",
    "\na",
    "a b",
    " a",
    "a ",
    "a.b",
    "a:b",
    "a/b",
    "\xC3\xA9",
    "a\xC3\xA9",
    "a\xE9",
    "--event",
    "--agent",
    "--agent=a",
};

constexpr std::size_t kRandomCount = 4000;

TEST(MatchAgent, AgreesWithPattern) {
  const std::vector<std::string> seeds = {"a", "9", "claude-code", "gemini_cli", k64, "Z" + std::string(19, '-')};
  const auto tally = oracle::ExpectAgreesWithRegex(kAgentPattern, MatchAgent,
                                                   oracle::OracleCandidates(kNameEdges, seeds, kRandomCount, 20240614));
  // Agreement alone would prove little if nearly every candidate fell on one side, so both
  // outcomes must occur more than 200 times.
  EXPECT_GT(tally.accepted, 200u);
  EXPECT_GT(tally.rejected, 200u);
}

TEST(MatchEvent, AgreesWithPattern) {
  const std::vector<std::string> seeds = {"E", "PreToolUse", "session-start_2", k64, "z" + std::string(35, '_')};
  const auto tally = oracle::ExpectAgreesWithRegex(kEventPattern, MatchEvent,
                                                   oracle::OracleCandidates(kNameEdges, seeds, kRandomCount, 20240615));
  EXPECT_GT(tally.accepted, 200u);
  EXPECT_GT(tally.rejected, 200u);
}

TEST(MatchAgent, Edges) {
  EXPECT_TRUE(MatchAgent(k64));
  EXPECT_FALSE(MatchAgent(k65));
  EXPECT_TRUE(MatchAgent("9claude"));
  EXPECT_FALSE(MatchAgent("claude\n"));
  EXPECT_FALSE(MatchAgent("-claude"));
  EXPECT_FALSE(MatchAgent("_claude"));
  EXPECT_FALSE(MatchAgent("cl aude"));
  EXPECT_FALSE(MatchAgent("cl.aude"));
  EXPECT_FALSE(MatchAgent("cl:aude"));
  EXPECT_FALSE(MatchAgent("cl\xC3\xA9"));
}

// Events are stricter than agents about the first character: "9claude" is a valid agent, while
// "9Stop" is not a valid event.
TEST(MatchEvent, Edges) {
  EXPECT_TRUE(MatchEvent(k64));
  EXPECT_FALSE(MatchEvent(k65));
  EXPECT_FALSE(MatchEvent("9Stop"));
  EXPECT_FALSE(MatchEvent("Stop\n"));
  EXPECT_FALSE(MatchEvent("-Stop"));
  EXPECT_FALSE(MatchEvent("_Stop"));
}

// One parseArgs call and its expected result. Rows with ok false expect both names to be empty.
struct ArgsCase {
  std::vector<std::string> args;
  std::string agent;
  std::string event;
  bool ok;
};

// The agent decides ok; a missing or bad event just leaves event empty. When the agent is refused,
// a good event is dropped too: {"--agent", k65, "--event", E} yields two empty names. The first
// match is final, so "--agent=a1" followed by "--agent a2" gives a1.
TEST(ParseArgs, Table) {
  const std::string A = "claude-code";
  const std::string E = "PreToolUse";
  const std::vector<ArgsCase> cases = {
      {{"--agent", A, "--event", E}, A, E, true},
      {{"--agent=" + A, "--event=" + E}, A, E, true},
      {{"--event=" + E, "--agent", A}, A, E, true},
      {{"--agent", A}, A, "", true},
      {{}, "", "", false},
      {{"--agent"}, "", "", false},
      {{"--agent="}, "", "", false},
      {{"--agent", "--event", E}, "", "", false},  // the agent value is "--event"
      {{"--event", "--agent", A}, A, "", true},    // the event value is "--agent"
      {{"--agent", "a1", "--agent=a2"}, "a1", "", true},
      {{"--agent=a1", "--agent", "a2"}, "a1", "", true},
      {{"--agent", A, "--event"}, A, "", true},
      {{"--agent", A, "--event="}, A, "", true},
      {{"--agent", A, "--event", "9E"}, A, "", true},
      {{"--agent", "9A"}, "9A", "", true},
      {{"--verbose", "--agent", A, "extra"}, A, "", true},
      // Lengths and a trailing newline.
      {{"--agent", k64, "--event", k64}, k64, k64, true},
      {{"--agent", k65, "--event", E}, "", "", false},
      {{"--agent", A, "--event", k65}, A, "", true},
      {{"--agent", A + "\n"}, "", "", false},
      {{"--agent", A, "--event", E + "\n"}, A, "", true},
      // Option names are compared byte for byte.
      {{"--Agent", A}, "", "", false},
      {{"-agent", A}, "", "", false},
      {{"--agentx", A}, "", "", false},
      {{"--agent", A, "--eventName", E}, A, "", true},
      // A bare option followed by an empty argument takes it as its value.
      {{"--agent", ""}, "", "", false},
      {{"--agent", A, "--event", ""}, A, "", true},
      // The same argument can be the value of one option and the other option's name.
      {{"--event", "--agent", "--event"}, "", "", false},  // the agent value is "--event"
      {{"--agent=x", "--event", "--agent"}, "x", "", true},
  };
  for (const ArgsCase& c : cases) {
    std::string shown;
    // Puts the whole argument list into the trace, since the expectations below would otherwise
    // not tell which row failed.
    for (const std::string& a : c.args) shown += Quote(a) + " ";
    SCOPED_TRACE("args: " + shown);
    const Args got = parseArgs(c.args);
    if (c.ok) {
      EXPECT_EQ(got.agent, c.agent);
    } else {
      EXPECT_EQ(got.agent, "");
    }
    EXPECT_EQ(got.event, c.event);
    EXPECT_EQ(got.ok, c.ok);
  }
}

// The same "--agent" argument is the value of --event and also the option that takes
// "--agent=second" whole as its own value. Lookups are independent, so neither hides an argument
// from the other.
TEST(FirstFlagValue, FirstMatchWinsAndNothingIsConsumed) {
  const std::vector<std::string> args = {"x", "--event", "--agent", "--agent=second"};
  const FlagValue agent = firstFlagValue(args, "--agent");
  EXPECT_TRUE(agent.found);
  EXPECT_EQ(agent.value, "--agent=second");
  const FlagValue event = firstFlagValue(args, "--event");
  EXPECT_TRUE(event.found);
  EXPECT_EQ(event.value, "--agent");
}

TEST(FirstFlagValue, BareOptionAtTheEndIsNoMatch) {
  const std::vector<std::string> args = {"--agent"};
  const FlagValue v = firstFlagValue(args, "--agent");
  EXPECT_FALSE(v.found);
  EXPECT_EQ(v.value, "");
}

// "--agent=" counts as a match with an empty value, so the search stops there and never reaches
// "later". Rejecting the empty name is left to validation.
TEST(FirstFlagValue, EmptyValueAfterEquals) {
  const std::vector<std::string> args = {"--agent=", "--agent", "later"};
  const FlagValue v = firstFlagValue(args, "--agent");
  EXPECT_TRUE(v.found);
  EXPECT_EQ(v.value, "");
}

TEST(FirstFlagValue, ValueKeepsFurtherEquals) {
  const std::vector<std::string> args = {"--event=a=b"};
  EXPECT_EQ(firstFlagValue(args, "--event").value, "a=b");
}

// The two helpers report failure differently: validatedAgent clears found, while validatedEvent
// returns an empty string, which is also its answer to empty input.
TEST(Validated, AgentAndEvent) {
  const FlagValue good = validatedAgent("codex");
  EXPECT_TRUE(good.found);
  EXPECT_EQ(good.value, "codex");
  const FlagValue bad = validatedAgent("co dex");
  EXPECT_FALSE(bad.found);
  EXPECT_EQ(bad.value, "");
  EXPECT_EQ(validatedEvent("Stop"), "Stop");
  EXPECT_EQ(validatedEvent("1Stop"), "");
  EXPECT_EQ(validatedEvent(""), "");
}

}  // namespace
}  // namespace kalvorn::hookcmd
