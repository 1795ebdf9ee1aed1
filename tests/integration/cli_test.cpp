#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "support/process.h"

namespace fs = std::filesystem;
using kalvorn::test::RunOptions;
using kalvorn::test::TempDir;

namespace {

kalvorn::test::RunResult kalvornRun(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  RunOptions o;
  o.args = std::move(args);
  o.env = std::move(env);
  return kalvorn::test::Run(KALVORN_BIN, o);
}

// The pid is the only member that changes from run to run.
std::string withoutPid(const std::string& doc) {
  return std::regex_replace(doc, std::regex("\n  \"pid\": [0-9]+,\n"), "\n  \"pid\": PID,\n");
}

std::string source(const std::string& inner) { return "{\n    " + inner + "\n  }"; }
std::string errorSource(const std::string& msg) { return source("\"error\": \"" + msg + "\""); }
std::string fileSource(int port, const std::string& masked) {
  return "{\n    \"port\": " + std::to_string(port) + ",\n    \"token\": \"" + masked + "\"\n  }";
}

struct Doc {
  std::string envPort, envProject, envTerminal, envToken, envWorktree;
  std::string fromEnv = "null", fromFile, selected;
  std::string render() const {
    return "{\n  \"cliVersion\": \"0.2.0\",\n  \"envPort\": \"" + envPort + "\",\n  \"envProjectID\": \"" +
           envProject + "\",\n  \"envTerminalID\": \"" + envTerminal + "\",\n  \"envToken\": \"" + envToken +
           "\",\n  \"envWorktreeID\": \"" + envWorktree + "\",\n  \"fromEnv\": " + fromEnv +
           ",\n  \"fromFile\": " + fromFile + ",\n  \"pid\": PID,\n  \"selected\": " + selected + "\n}\n";
  }
};

}  // namespace

TEST(Dispatch, UnknownOrMissingSubcommandIsSilentSuccess) {
  const std::vector<std::vector<std::string>> cases = {
      {},        {""},           {"HOOK"},    {"Mcp"},     {"debug_runtime"}, {"debug-runtime "},
      {"-h"},    {"--help"},     {"help"},    {"version"}, {"--agent", "hook"}, {"hooks"},
  };
  for (const auto& args : cases) {
    auto r = kalvornRun(args, {{"HOME", "/nonexistent"}});
    EXPECT_EQ(r.status, 0) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Dispatch, HookAlwaysExitsZeroSilently) {
  for (auto args : std::vector<std::vector<std::string>>{{"hook"}, {"hook", "--agent"}, {"hook", "--agent", "a b"}}) {
    auto r = kalvornRun(args, {{"HOME", "/nonexistent"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
  }
}

class DebugRuntime : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const { return {{"HOME", home.path()}}; }
  // The runtime file's path as it stands inside the document.
  std::string path() const { return kalvorn::test::JsonEscaped(kalvorn::test::RuntimeFilePath(home.path())); }
  void writeFile(const std::string& content, unsigned mode) { kalvorn::test::WriteRuntimeFile(home.path(), content, mode); }
  std::string run(std::map<std::string, std::string> e, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"debug-runtime"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = kalvornRun(args, std::move(e));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    return withoutPid(r.out);
  }
  TempDir home;
};

TEST_F(DebugRuntime, NothingSet) {
  Doc d;
  d.fromFile = d.selected = errorSource("open " + path() + ": no such file or directory");
  EXPECT_EQ(run(env()), d.render());
  // Extra arguments change nothing.
  EXPECT_EQ(run(env(), {"--verbose", "x"}), d.render());
}

TEST_F(DebugRuntime, OnlyTokenSet) {
  auto e = env();
  e["KALVORN_API_TOKEN"] = "abcdefghijkl";
  writeFile(R"({"port":4312,"token":"0123456789"})", 0600);
  Doc d;
  d.envToken = "abcd...ijkl";
  d.fromEnv = d.selected =
      errorSource("partial env config: both KALVORN_API_PORT and KALVORN_API_TOKEN must be set");
  d.fromFile = fileSource(4312, "0123...6789");
  EXPECT_EQ(run(e), d.render());
}

TEST_F(DebugRuntime, EnvironmentSelectedAndFileStillShown) {
  auto e = env();
  e["KALVORN_API_PORT"] = "8080";
  e["KALVORN_API_TOKEN"] = "12345678";  // 8 bytes: fully hidden
  writeFile(R"({"port":1,"token":"t"})", 0644);
  Doc d;
  d.envPort = "8080";
  d.envToken = "***";
  d.fromEnv = d.selected = fileSource(8080, "***");
#if defined(_WIN32)
  d.fromFile = errorSource("refusing to read runtime file: " + path() +
                           " grants access to S-1-1-0, expected only the user, SYSTEM and Administrators");
#else
  d.fromFile = errorSource("refusing to read runtime file: " + path() + " has mode 0644, expected 0600");
#endif
  EXPECT_EQ(run(e), d.render());
}

TEST_F(DebugRuntime, OversizedFileIsRefusedBySize) {
  writeFile(R"({"port":4312,"token":"0123456789"})", 0600);
  fs::resize_file(kalvorn::test::RuntimeFilePath(home.path()), uintmax_t{1} << 30);  // sparse: no disk used
  Doc d;
  d.fromFile = d.selected =
      errorSource("refusing to read runtime file: " + path() + " is 1073741824 bytes, expected at most 65536");
  EXPECT_EQ(run(env()), d.render());
}

TEST_F(DebugRuntime, BadPortAndRawIdentifiers) {
  auto e = env();
  e["KALVORN_API_PORT"] = "80<80";
  e["KALVORN_API_TOKEN"] = "123456789";  // 9 bytes: fifth byte hidden
  e["KALVORN_TERMINAL_ID"] = "not a uuid & <bad>";
  e["KALVORN_PROJECT_ID"] = "p\n";
  e["KALVORN_WORKTREE_ID"] = "wt-UPPER";
  Doc d;
  d.envPort = "80\\u003c80";
  d.envToken = "1234...6789";
  d.envTerminal = "not a uuid \\u0026 \\u003cbad\\u003e";
  d.envProject = "p\\n";
  d.envWorktree = "wt-UPPER";
  d.fromEnv = d.selected =
      errorSource("KALVORN_API_PORT=\\\"80\\u003c80\\\" is not a valid integer: invalid syntax");
  d.fromFile = errorSource("open " + path() + ": no such file or directory");
  EXPECT_EQ(run(e), d.render());
}

TEST_F(DebugRuntime, MaskCutsBytesAndBrokenCharactersBecomeReplacement) {
  auto e = env();
  // "é" is two bytes; the cut after byte 4 and before the last 4 splits both.
  e["KALVORN_API_PORT"] = "1";
  e["KALVORN_API_TOKEN"] = "abc\xC3\xA9xyz\xC3\xA9" "123";
  Doc d;
  d.envPort = "1";
  d.envToken = "abc\\ufffd...\\ufffd123";
  d.fromEnv = d.selected = fileSource(1, "abc\\ufffd...\\ufffd123");
  d.fromFile = errorSource("open " + path() + ": no such file or directory");
  EXPECT_EQ(run(e), d.render());
}

#if !defined(_WIN32)
TEST_F(DebugRuntime, WriteFailureIsReportedByStatus) {
  // The document cannot be delivered, so the command fails. (A closed stdout
  // is /dev/null by the time anything is written, which is no failure.)
  auto full = kalvorn::test::Run("/bin/sh", {.args = {"-c", kalvorn::test::shellCommand(KALVORN_BIN) + " debug-runtime >/dev/full"},
                                             .env = env()});
  EXPECT_EQ(full.status, 1);
}
#endif
