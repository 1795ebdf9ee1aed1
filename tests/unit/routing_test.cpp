/*
 * Checks three identifier matchers and the path from environment variables to a map of headers.
 * Each matcher is run against a regex built from its published pattern, over edge cases and
 * generated strings, and then against a few fixed answers. The agreement tests mean something only
 * while the regex engine treats anchors as the first test requires. The environment tests set
 * variables, call FromEnv and compare both the resulting fields and the Headers map. They share
 * the process environment, so a fixture clears the variables before each test and restores them
 * afterwards.
 */
#include "routing/routing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "matcher_oracle.h"
#include "support/process.h"

namespace kalvorn::routing {
namespace {

// These three must stay above the edge lists, which copy them during start-up; within one source
// file such objects are initialized in order of definition.
const std::string kUUID = "123e4567-e89b-12d3-a456-426614174000";
const std::string kUUIDUpper = "123E4567-E89B-12D3-A456-426614174000";
const std::string kUUIDMixed = "aBcDeF01-2345-6789-AbCd-Ef0123456789";

TEST(RegexOracle, EndAnchorIsTheVeryEnd) {
  // The oracle is only valid if `$` does not match before a final newline.
  const std::regex re{std::string(kWorktreePattern)};
  EXPECT_TRUE(std::regex_search(std::string("wt-a"), re));
  EXPECT_FALSE(std::regex_search(std::string("wt-a\n"), re));
  // The start anchor needs the same check: regex_search looks anywhere in the input, so a `^` that
  // matched after an inner newline would let the oracle accept this string.
  EXPECT_FALSE(std::regex_search(std::string("x\nwt-a"), re));
}

// Mostly near misses around the accepted forms: 20 digits against 21, a UUID with 11 or 13 digits
// in its last group, or one whose first hyphen sits one place early while the total stays 36
// characters.
const std::vector<std::string> kTerminalEdges = {
    "",
    "0",
    "00000000000000000000",
    "12345678901234567890",
    "123456789012345678901",
    "12345678901234567890\n",
    "1234\n",
    "+1",
    "-1",
    " 1",
    "1 ",
    "\xD9\xA1",  // ARABIC-INDIC DIGIT ONE
    kUUID,
    kUUIDUpper,
    kUUIDMixed,
    kUUID + "\n",
    " " + kUUID,
    "{" + kUUID + "}",
    "urn:uuid:" + kUUID,
    "123e4567e89b12d3a456426614174000",
    "123e4567-e89b-12d3-a456-42661417400",
    "123e4567-e89b-12d3-a456-4266141740000",
    "123e4567-e89b-12d3-a456_426614174000",
    "123e4567-e89b-12d3-a456-42661417400g",
    "123e456-7e89b-12d3-a456-426614174000",
    "apprunner-" + kUUID,
    "apprunner-" + kUUIDUpper,
    "APPRUNNER-" + kUUID,
    "Apprunner-" + kUUID,
    "apprunner-" + kUUID + "\n",
    "apprunner-apprunner-" + kUUID,
    "apprunner" + kUUID,
    "apprunner-",
    "apprunner-1",
    "apprunner-12345678901234567890",
    "123-" + kUUID,
};

// The suffix lengths straddle the limit, with 16 characters and then 17. The last two entries hold
// non-ASCII bytes, one a valid UTF-8 sequence and one a lone byte.
const std::vector<std::string> kWorktreeEdges = {
    "",
    "wt-",
    "wt-a",
    "wt-0",
    "wt-9",
    "wt-0123456789abcdef",
    "wt-zzzzzzzzzzzzzzzz",
    "wt-0123456789abcdefg",
    "wt-A",
    "wt-a_b",
    "wt-a-b",
    "wt--",
    "wt-wt-a",
    "WT-a",
    "Wt-a",
    "wt_a",
    "wta",
    "wt",
    "w",
    "wt-a\n",
    "wt-a ",
    " wt-a",
    "wt-\xC3\xA9",
    "wt-a\xE9",
};

// The last two entries keep the 36 characters of a proper UUID, so a length check alone can't
// reject them: one ends in a non-hex letter, the other doubles a hyphen and drops a digit.
const std::vector<std::string> kProjectEdges = {
    "",
    kUUID,
    kUUIDUpper,
    kUUIDMixed,
    "00000000-0000-0000-0000-000000000000",
    "ffffffff-ffff-ffff-ffff-ffffffffffff",
    "123e4567e89b12d3a456426614174000",
    "{" + kUUID + "}",
    kUUID + "\n",
    kUUID + " ",
    "apprunner-" + kUUID,
    "12345678901234567890",
    "123e4567-e89b-12d3-a456-42661417400G",
    "123e4567--e89b-12d3-a456-42661417400",
};

constexpr std::size_t kRandomCount = 4000;

TEST(MatchTerminal, AgreesWithPattern) {
  const std::vector<std::string> seeds = {kUUID, kUUIDUpper, kUUIDMixed, "apprunner-" + kUUID,
                                          "12345678901234567890", "1", "0042"};
  const auto tally = oracle::ExpectAgreesWithRegex(
      kTerminalPattern, MatchTerminal, oracle::OracleCandidates(kTerminalEdges, seeds, kRandomCount, 20240611));
  // Agreement alone would also hold if nearly every candidate were rejected. The two floors fail
  // the test when the candidates no longer exercise both outcomes.
  EXPECT_GT(tally.accepted, 200u);
  EXPECT_GT(tally.rejected, 200u);
}

TEST(MatchWorktree, AgreesWithPattern) {
  const std::vector<std::string> seeds = {"wt-a", "wt-0123456789abcdef", "wt-feature7", "wt-0"};
  const auto tally = oracle::ExpectAgreesWithRegex(
      kWorktreePattern, MatchWorktree, oracle::OracleCandidates(kWorktreeEdges, seeds, kRandomCount, 20240612));
  EXPECT_GT(tally.accepted, 100u);
  EXPECT_GT(tally.rejected, 200u);
}

TEST(MatchProject, AgreesWithPattern) {
  const std::vector<std::string> seeds = {kUUID, kUUIDUpper, kUUIDMixed};
  const auto tally = oracle::ExpectAgreesWithRegex(
      kProjectPattern, MatchProject, oracle::OracleCandidates(kProjectEdges, seeds, kRandomCount, 20240613));
  EXPECT_GT(tally.accepted, 100u);
  EXPECT_GT(tally.rejected, 200u);
}

// Expected answers are written out here, so a change made to the pattern and the matcher alike,
// which the agreement test would let through, still fails.
TEST(MatchTerminal, Edges) {
  EXPECT_TRUE(MatchTerminal("12345678901234567890"));
  EXPECT_FALSE(MatchTerminal("123456789012345678901"));
  EXPECT_FALSE(MatchTerminal("+123"));
  EXPECT_FALSE(MatchTerminal(" 123"));
  EXPECT_TRUE(MatchTerminal("0007"));
  EXPECT_TRUE(MatchTerminal("apprunner-" + kUUID));
  EXPECT_FALSE(MatchTerminal("APPRUNNER-" + kUUID));
  // Bare digits are a valid terminal identifier, but after the prefix only a UUID is.
  EXPECT_FALSE(MatchTerminal("apprunner-123"));
  EXPECT_TRUE(MatchTerminal(kUUIDUpper));
  EXPECT_FALSE(MatchTerminal(kUUID + "\n"));
}

TEST(MatchWorktree, Edges) {
  EXPECT_FALSE(MatchWorktree("wt-"));
  EXPECT_TRUE(MatchWorktree("wt-0123456789abcdef"));
  EXPECT_FALSE(MatchWorktree("wt-0123456789abcdefg"));
  EXPECT_FALSE(MatchWorktree("wt-Abc"));
  EXPECT_FALSE(MatchWorktree("wt-a_b"));
}

TEST(MatchProject, Edges) {
  EXPECT_TRUE(MatchProject(kUUIDMixed));
  EXPECT_FALSE(MatchProject("123e4567e89b12d3a456426614174000"));
  EXPECT_FALSE(MatchProject("{" + kUUID + "}"));
  EXPECT_FALSE(MatchProject(kUUID + "\n"));
}

// Sets variables for one test and puts the previous state back afterwards.
class EnvGuard {
 public:
  // Each value is read before its variable is unset, or there would be nothing to restore. Names
  // must be distinct, since a repeated one would be read again after the unset. Only the pointers
  // are kept, so the strings must outlive the guard; literals do.
  EnvGuard(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      saved_.push_back({n, test::GetEnv(n)});
      test::UnsetEnv(n);
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value)
        test::SetEnv(name, *value);
      else
        test::UnsetEnv(name);
    }
  }
  // A copy would restore the variables a second time, undoing whatever was set in between.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  struct Saved {
    const char* name;
    // Empty optional means the variable was not set, which is kept apart from set to an empty
    // string so that the destructor can restore either state.
    std::optional<std::string> value;
  };
  std::vector<Saved> saved_;
};

constexpr const char* kTerminalEnv = "KALVORN_TERMINAL_ID";
constexpr const char* kWorktreeEnv = "KALVORN_WORKTREE_ID";
constexpr const char* kProjectEnv = "KALVORN_PROJECT_ID";

class RoutingEnv : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every one starts with these four variables
  // unset, whatever the caller's environment holds.
  EnvGuard guard_{kTerminalEnv, kWorktreeEnv, kProjectEnv, "KALVORN_TEST_ROUTING_VAR"};
};

TEST_F(RoutingEnv, ValidatedEnvUnsetSetValidAndInvalid) {
  EXPECT_EQ(validatedEnv("KALVORN_TEST_ROUTING_VAR", MatchWorktree), std::nullopt);
  test::SetEnv("KALVORN_TEST_ROUTING_VAR", "wt-abc");
  EXPECT_EQ(validatedEnv("KALVORN_TEST_ROUTING_VAR", MatchWorktree), "wt-abc");
  test::SetEnv("KALVORN_TEST_ROUTING_VAR", "wt-abc\n");
  EXPECT_EQ(validatedEnv("KALVORN_TEST_ROUTING_VAR", MatchWorktree), std::nullopt);
  // Set but empty gives the same result as unset.
  test::SetEnv("KALVORN_TEST_ROUTING_VAR", "");
  EXPECT_EQ(validatedEnv("KALVORN_TEST_ROUTING_VAR", MatchWorktree), std::nullopt);
}

TEST_F(RoutingEnv, NoneSet) {
  const Routing r = FromEnv();
  EXPECT_EQ(r.TerminalID, std::nullopt);
  EXPECT_EQ(r.WorktreeID, std::nullopt);
  EXPECT_EQ(r.ProjectID, std::nullopt);
  EXPECT_TRUE(r.Headers().empty());
}

TEST_F(RoutingEnv, EmptyValueIsAbsent) {
  test::SetEnv(kTerminalEnv, "");
  const Routing r = FromEnv();
  EXPECT_EQ(r.TerminalID, std::nullopt);
  // The header must be missing altogether, not present with an empty value.
  EXPECT_EQ(r.Headers().count("X-Kalvorn-Terminal-Id"), 0u);
}

TEST_F(RoutingEnv, AllThreeValid) {
  test::SetEnv(kTerminalEnv, "4242");
  test::SetEnv(kWorktreeEnv, "wt-main01");
  test::SetEnv(kProjectEnv, kUUID.c_str());
  const Routing r = FromEnv();
  EXPECT_EQ(r.TerminalID, "4242");
  EXPECT_EQ(r.WorktreeID, "wt-main01");
  EXPECT_EQ(r.ProjectID, kUUID);
  const std::map<std::string, std::string> want = {
      {"X-Kalvorn-Terminal-Id", "4242"},
      {"X-Kalvorn-Worktree-Id", "wt-main01"},
      {"X-Kalvorn-Project-Id", kUUID},
  };
  // Comparing whole maps also catches an unexpected extra header.
  EXPECT_EQ(r.Headers(), want);
}

// Each identifier is validated on its own: one digit over the limit of 20 drops the terminal field
// and its header, and nothing else.
TEST_F(RoutingEnv, InvalidOneLeavesTheOthers) {
  test::SetEnv(kTerminalEnv, "123456789012345678901");  // 21 digits
  test::SetEnv(kWorktreeEnv, "wt-feature");
  test::SetEnv(kProjectEnv, kUUID.c_str());
  const Routing r = FromEnv();
  EXPECT_EQ(r.TerminalID, std::nullopt);
  EXPECT_EQ(r.WorktreeID, "wt-feature");
  EXPECT_EQ(r.ProjectID, kUUID);
  const std::map<std::string, std::string> want = {
      {"X-Kalvorn-Worktree-Id", "wt-feature"},
      {"X-Kalvorn-Project-Id", kUUID},
  };
  EXPECT_EQ(r.Headers(), want);
}

// Both bad values would be valid if surrounding whitespace were trimmed, so this also pins down
// that it isn't.
TEST_F(RoutingEnv, OnlyWorktreeSet) {
  test::SetEnv(kTerminalEnv, " 123");
  test::SetEnv(kWorktreeEnv, "wt-x");
  test::SetEnv(kProjectEnv, (kUUID + "\n").c_str());
  const Routing r = FromEnv();
  EXPECT_EQ(r.TerminalID, std::nullopt);
  EXPECT_EQ(r.WorktreeID, "wt-x");
  EXPECT_EQ(r.ProjectID, std::nullopt);
  const std::map<std::string, std::string> want = {{"X-Kalvorn-Worktree-Id", "wt-x"}};
  EXPECT_EQ(r.Headers(), want);
}

// Hex case is accepted either way and must reach the headers as given, with no folding to lower
// case.
TEST_F(RoutingEnv, CapitalHexUUIDPassedUnchanged) {
  test::SetEnv(kTerminalEnv, kUUIDUpper.c_str());
  test::SetEnv(kProjectEnv, kUUIDMixed.c_str());
  const Routing r = FromEnv();
  EXPECT_EQ(r.TerminalID, kUUIDUpper);
  EXPECT_EQ(r.ProjectID, kUUIDMixed);
  EXPECT_EQ(r.Headers().at("X-Kalvorn-Terminal-Id"), kUUIDUpper);
  EXPECT_EQ(r.Headers().at("X-Kalvorn-Project-Id"), kUUIDMixed);
}

TEST_F(RoutingEnv, PrefixedTerminalAccepted) {
  test::SetEnv(kTerminalEnv, ("apprunner-" + kUUID).c_str());
  EXPECT_EQ(FromEnv().TerminalID, "apprunner-" + kUUID);
  test::SetEnv(kTerminalEnv, "apprunner-1234");
  // The second call must see the new value, so FromEnv can't cache what it read first.
  EXPECT_EQ(FromEnv().TerminalID, std::nullopt);
}

// Needs no fixture, as the fields are filled by hand and the environment plays no part.
TEST(RoutingHeaders, OnlyPresentIdentifiers) {
  Routing r;
  EXPECT_TRUE(r.Headers().empty());
  r.ProjectID = kUUID;
  const std::map<std::string, std::string> want = {{"X-Kalvorn-Project-Id", kUUID}};
  EXPECT_EQ(r.Headers(), want);
}

}  // namespace
}  // namespace kalvorn::routing
