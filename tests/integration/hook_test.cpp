#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/test_host.h"

using namespace kalvorn::test;
using namespace std::chrono_literals;

namespace {

const std::string kToken = "hook-token-0123456789";

class Hook : public ::testing::Test {
 protected:
  Hook() : host([](auto&) { return Answer(200, "{}"); }) {}

  std::map<std::string, std::string> env() const {
    return {{"HOME", home.path()}, {"KALVORN_API_PORT", std::to_string(host.port())}, {"KALVORN_API_TOKEN", kToken}};
  }
  RunResult hook(std::vector<std::string> args, std::optional<std::string> input,
                 std::map<std::string, std::string> e = {}, std::chrono::milliseconds hold = 0ms) {
    RunOptions o;
    o.args = {"hook"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = e.empty() ? env() : e;
    o.stdinData = std::move(input);
    o.holdStdinOpen = hold;
    auto r = kalvorn::test::Run(KALVORN_BIN, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    return r;
  }
  // The one envelope the host received, with receivedAt replaced by T.
  std::string envelope() {
    auto reqs = host.requests();
    EXPECT_EQ(reqs.size(), 1u);
    if (reqs.empty()) return "";
    EXPECT_EQ(reqs[0].target, "/agent/event");
    return std::regex_replace(reqs[0].body, std::regex("\"receivedAt\":[0-9]{13},"), "\"receivedAt\":T,");
  }

  TempDir home;
  TestHost host;
};

const std::string kHead = R"({"agent":"claude","receivedAt":T,"cliVersion":"0.2.0","routing":{"terminalId":null,"worktreeId":null,"projectId":null})";

}  // namespace

TEST_F(Hook, EnvelopeForPayloads) {
  struct Case {
    std::string payload;
    std::string event;  // "" : no "event" member
  };
  const Case cases[] = {
      {"", ""},
      {"\xEF\xBB\xBF", ""},
      {"\xEF\xBB\xBF{\"a\":1}", R"({"a":1})"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "{\"raw\":\"\xEF\xBB\xBF{}\"}"},
      {"\n", R"({"raw":"\n"})"},
      {"{\n  \"a\": [1, 2],\n  \"b\": \"x y\"\n}\n", R"({"a":[1,2],"b":"x y"})"},
      {R"({"html":"<b>&</b>"})", R"({"html":"\u003cb\u003e\u0026\u003c/b\u003e"})"},
      {"42", "42"},
      {"null", "null"},
      {"{}{}", R"({"raw":"{}{}"})"},
      {"plain text", R"({"raw":"plain text"})"},
      {"bad \xff<", R"({"raw":"bad \ufffd\u003c"})"},
      {"{\"s\":\"\xff\"}", "{\"s\":\"\xff\"}"},
      {"\"\xE2\x80\xA8\"", R"("\u2028")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Hook::SetUp();
    TestHost local([](auto&) { return Answer(200, "{}"); });
    auto e = env();
    e["KALVORN_API_PORT"] = std::to_string(local.port());
    hook({"--agent", "claude"}, c.payload, e);
    auto reqs = local.requests();
    ASSERT_EQ(reqs.size(), 1u);
    std::string body = std::regex_replace(reqs[0].body, std::regex("\"receivedAt\":[0-9]{13},"), "\"receivedAt\":T,");
    EXPECT_EQ(body, kHead + (c.event.empty() ? "" : ",\"event\":" + c.event) + "}");
  }
}

TEST_F(Hook, ReceivedAtIsTheWallClockInMilliseconds) {
  auto wallMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  long long before = wallMs();
  hook({"--agent", "a"}, "{}");
  long long after = wallMs();
  auto reqs = host.requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(reqs[0].body, m, std::regex("\"receivedAt\":([0-9]+),"))) << reqs[0].body;
  long long at = std::stoll(m[1]);
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
}

TEST_F(Hook, RequestCarriesOnlyTheFixedHeadersAndRoutingInBody) {
  auto e = env();
  e["KALVORN_TERMINAL_ID"] = "12345";
  e["KALVORN_WORKTREE_ID"] = "wt-Bad";
  e["KALVORN_PROJECT_ID"] = "0123abcd-0123-ABCD-0123-0123456789ab";
  hook({"--verbose", "--agent=claude", "--event", "PreToolUse"}, "{}", e);
  auto reqs = host.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("X-Kalvorn-Terminal-Id"), "");
  EXPECT_EQ(envelope(),
            R"({"agent":"claude","receivedAt":T,"cliVersion":"0.2.0","routing":{"terminalId":"12345","worktreeId":null,"projectId":"0123abcd-0123-ABCD-0123-0123456789ab"},"event":{},"eventName":"PreToolUse"})");
}

TEST_F(Hook, NothingSentWithoutAgentOrSettings) {
  for (auto args : std::vector<std::vector<std::string>>{{}, {"--agent"}, {"--agent="}, {"--agent", "--event", "E"},
                                                         {"--agent", "a.b"}}) {
    hook(args, "{}");
  }
  auto noSettings = env();
  noSettings.erase("KALVORN_API_TOKEN");
  hook({"--agent", "a"}, "{}", noSettings);
  EXPECT_EQ(host.requests().size(), 0u);
  EXPECT_EQ(host.connections(), 0);
}

TEST_F(Hook, WithoutSettingsStdinIsNotRead) {
  // A writer that never closes would cost a second if stdin were read.
  auto noSettings = env();
  noSettings.erase("KALVORN_API_PORT");
  noSettings.erase("KALVORN_API_TOKEN");
  auto r = hook({"--agent", "a"}, "{}", noSettings, 3000ms);
  EXPECT_LT(r.elapsed, 900ms);
}

TEST_F(Hook, StdinKeptOpenPastOneSecondGivesNoEvent) {
  auto r = hook({"--agent", "claude"}, "{\"complete\":true}", {}, 4000ms);
  EXPECT_EQ(envelope(), kHead + "}");
  EXPECT_GE(r.elapsed, 900ms);
  EXPECT_LT(r.elapsed, 3500ms);
}

TEST_F(Hook, StdinFromDevNullAndFromFile) {
  RunOptions o;
  o.args = {"hook", "--agent", "claude"};
  o.env = env();
  auto r = kalvorn::test::Run(KALVORN_BIN, o);  // /dev/null: a character device, not read
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(r.elapsed, 900ms);
  EXPECT_EQ(envelope(), kHead + "}");

  std::string path = home.path() + "/payload.json";
  std::ofstream(path) << "{\"from\": \"file\"}\n";
  TestHost second([](auto&) { return Answer(200, "{}"); });
  o.env["KALVORN_API_PORT"] = std::to_string(second.port());
  o.stdinPath = path;
  r = kalvorn::test::Run(KALVORN_BIN, o);
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(second.requests().size(), 1u);
  EXPECT_NE(second.requests()[0].body.find(R"("event":{"from":"file"})"), std::string::npos);
}

TEST_F(Hook, PayloadLimitOfOneMiB) {
  // Valid JSON padded with white space to exactly 1 MiB, then more blanks.
  std::string exact = "{\"k\":1}";
  exact.resize(1 << 20, ' ');
  hook({"--agent", "claude"}, exact + "      ");
  EXPECT_EQ(envelope(), kHead + R"(,"event":{"k":1}})");

  TestHost second([](auto&) { return Answer(200, "{}"); });
  auto e = env();
  e["KALVORN_API_PORT"] = std::to_string(second.port());
  std::string cut = "[\"" + std::string((1 << 20) + 10, 'a') + "\"]";
  hook({"--agent", "claude"}, cut, e);
  ASSERT_EQ(second.requests().size(), 1u);
  std::string body = std::regex_replace(second.requests()[0].body, std::regex("\"receivedAt\":[0-9]{13},"),
                                       "\"receivedAt\":T,");
  // Cut to the first 1 MiB: invalid JSON, so it travels in the raw wrapper.
  EXPECT_EQ(body, kHead + R"(,"event":{"raw":"[\")" + std::string((1 << 20) - 2, 'a') + "\"}}");
}

TEST_F(Hook, UnreachableOrHangingHostStaysSilentAndBounded) {
  Reply never;
  never.hang = true;
  host.setHandler([&](auto&) { return never; });
  auto r = hook({"--agent", "claude"}, "{}");
  EXPECT_LT(r.elapsed, 2500ms);  // 800 ms limit plus start-up, generously
  EXPECT_EQ(host.requests().size(), 1u);

  auto e = env();
  e["KALVORN_API_PORT"] = "1";  // nothing listens there
  hook({"--agent", "claude"}, "{}", e);
}

TEST_F(Hook, FramingThatNeverEndsStaysSilentAndBounded) {
  // It gives up once the bound is read. Its address space is capped so that
  // a hook without the bound cannot take the machine's memory, and its peak
  // is read where it is its own.
  bool ownPeak = !GetEnv("KALVORN_TEST_WRAPPER");
#if defined(__SANITIZE_ADDRESS__)
  ownPeak = false;
#endif
  for (std::string start : {"1;e=", "0\r\nX-T: "}) {
    SCOPED_TRACE(start);
    host.setHandler([&](auto&) {
      Reply r;
      r.then("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + start).repeat = std::string(1 << 20, 'x');
      return r;
    });
    auto cmd = WithAddressSpaceLimit(KALVORN_BIN, {"hook", "--agent", "claude"}, 128 * 1024);
    RunOptions o;
    o.args = cmd.args;
    o.env = env();
    o.stdinData = "{}";
    auto r = kalvorn::test::Run(cmd.program, o);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    if (ownPeak && r.peakKiB >= 0) EXPECT_LT(r.peakKiB, 32 * 1024) << "with " << r.elapsed.count() << " ms to read";
  }
  EXPECT_EQ(host.requests().size(), 2u);
}

TEST_F(Hook, AHostThatNeverReadsTheRequestStillEndsItInTime) {
  // The limit holds while the request is being written, not only while the
  // answer is awaited: without it the hook would wait for ever.
  host.neverRead();
  RunOptions o;
  o.args = {"hook", "--agent", "claude"};
  o.env = env();
  // Escaped in the raw wrapper, 1 MiB of these makes 6 MiB: more than the
  // system's buffers take in. Making that takes a debug build a while on a
  // busy machine, so the bound is loose.
  o.stdinData = std::string(1 << 20, '<');
  o.timeout = 30s;
  auto r = kalvorn::test::Run(KALVORN_BIN, o);
  EXPECT_FALSE(r.timedOut) << "still running after " << r.elapsed.count() << " ms";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(host.connections(), 1);
}
