// Peers that never finish, answers that cannot be relayed, and odd process
// set-ups: closed or non-blocking standard streams.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child.h"
#include "support/process.h"
#include "support/shortened.h"
#include "support/test_host.h"

namespace fs = std::filesystem;
using namespace kalvorn::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

namespace {

std::string times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Peers that keep sending, in batches large enough that a read never finds
// the socket empty.
std::vector<std::pair<std::string, Reply>> endlessPeers() {
  std::vector<std::pair<std::string, Reply>> peers;
  Reply interim;
  interim.repeat = times("HTTP/1.1 100 Continue\r\n\r\n", 4000);
  peers.emplace_back("endless interim heads", interim);
  Reply chunks;
  chunks.then("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n").repeat = times("1\r\na\r\n", 20000);
  peers.emplace_back("one-byte chunks", chunks);
  Reply trickle;
  trickle.then("HTTP/1.1 200 OK\r\n").repeat = "X-A: b\r\n";
  trickle.repeatGap = 20ms;
  peers.emplace_back("trickled header lines", trickle);
  return peers;
}

std::map<std::string, std::string> envFor(uint16_t port, const std::string& home, const std::string& token = "tok") {
  return {{"HOME", home}, {"KALVORN_API_PORT", std::to_string(port)}, {"KALVORN_API_TOKEN", token}};
}

RunResult runKalvorn(std::vector<std::string> args, std::map<std::string, std::string> env, std::string input) {
  RunOptions o;
  o.args = std::move(args);
  o.env = std::move(env);
  o.stdinData = std::move(input);
  return kalvorn::test::Run(KALVORN_BIN, o);
}

#if !defined(_WIN32)
// Runs the real binary through the shell, so a test can close descriptors.
RunResult viaShell(const std::string& redirections, const std::vector<std::string>& args,
                   std::map<std::string, std::string> env, std::optional<std::string> input) {
  std::string cmd = "exec " + shellCommand(KALVORN_BIN);
  for (size_t i = 0; i < args.size(); ++i) cmd += " \"$" + std::to_string(i + 1) + "\"";
  cmd += " " + redirections;
  RunOptions o;
  o.args = {"-c", cmd, "sh"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = std::move(env);
  o.stdinData = std::move(input);
  return kalvorn::test::Run("/bin/sh", o);
}

#endif

}  // namespace

TEST(Hostile, HookLimitHoldsWhateverThePeerSends) {
  TempDir home;
  for (const auto& [name, reply] : endlessPeers()) {
    SCOPED_TRACE(name);
    TestHost host([&](auto&) { return reply; });
    auto r = runKalvorn({"hook", "--agent", "a"}, envFor(host.port(), home.path()), "{}");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(host.requests().size(), 1u);
    // The hook waits 800 ms for the host; loose bounds, a slow machine must pass.
    EXPECT_GE(r.elapsed, 750ms);
    EXPECT_LT(r.elapsed, 5s);
  }
}

TEST(Hostile, BridgeLimitHoldsWhateverThePeerSends) {
  // The 30 s limit (shortened) each, so all peers at once.
  TempDir home;
  auto peers = endlessPeers();
  std::vector<std::unique_ptr<TestHost>> hosts;
  std::vector<std::unique_ptr<Child>> bridges;
  for (const auto& [name, reply] : peers) {
    const Reply& rep = reply;
    hosts.push_back(std::make_unique<TestHost>([&rep](auto&) { return rep; }));
    bridges.push_back(std::make_unique<Child>(kShortenedBin, std::vector<std::string>{"mcp"},
                                              withShortenedTimes(envFor(hosts.back()->port(), home.path()))));
  }
  auto start = Clock::now();
  for (auto& b : bridges) b->write("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/call\"}\n");
  for (size_t i = 0; i < bridges.size(); ++i) {
    SCOPED_TRACE(peers[i].first);
    auto line = bridges[i]->readLine(60s);
    auto took = Clock::now() - start;
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"Kalvorn app unreachable: )", 0), 0u)
        << *line;
    // A fast machine may reach the 100 MiB limit of one-byte chunks first;
    // either limit ends the wait.
    const auto limit = shortened(30s);
    if (line->find("deadline exceeded") != std::string::npos) EXPECT_GE(took, shortened(29s));
    else EXPECT_NE(line->find("response body exceeds 104857600 byte limit"), std::string::npos) << *line;
    EXPECT_LT(took, limit + 20s);
    bridges[i]->closeStdin();
    EXPECT_EQ(bridges[i]->wait(), 0);
  }
}

TEST(Hostile, EveryRequestGetsOneFinalLine) {
  // Answers the bridge cannot relay become error replies carrying the id;
  // a status line without a reason phrase is a plain answer.
  struct Case {
    std::string answer;
    std::string want;  // a prefix of the one line written
  };
  const std::string unreachable = R"({"jsonrpc":"2.0","id":"q","error":{"code":-32000,"message":"Kalvorn app unreachable: POST )";
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", unreachable},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", unreachable},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n", unreachable},
      {"HTTP/1.1 200\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"id\":\"q\"}   ", "{\"id\":\"q\"}"},
      // Nothing to relay for a request: the client would wait for ever.
      {"HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n",
       R"({"jsonrpc":"2.0","id":"q","error":{"code":-32000,"message":"Kalvorn /mcp returned 202 without a reply"}})"},
      {"HTTP/1.1 204 No Content\r\n\r\n",
       R"({"jsonrpc":"2.0","id":"q","error":{"code":-32000,"message":"Kalvorn /mcp returned 204 without a reply"}})"},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 8\r\n\r\ndata: \n\n",
       R"({"jsonrpc":"2.0","id":"q","error":{"code":-32000,"message":"Kalvorn /mcp returned 200 without a reply"}})"},
  };
  TempDir home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    TestHost host([&](const RecordedRequest& r) {
      if (r.body.find("\"next\"") != std::string::npos) return Answer(200, "{\"next\":1}");
      Reply rep;
      rep.then(c.answer);
      return rep;
    });
    Child b(KALVORN_BIN, {"mcp"}, envFor(host.port(), home.path()));
    b.write("{\"jsonrpc\":\"2.0\",\"id\":\"q\",\"method\":\"m\"}\n");
    auto line = b.readLine(5s);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind(c.want, 0), 0u) << *line;
    if (c.want == unreachable) EXPECT_NE(b.stderrText().find("request failed: POST "), std::string::npos);
    b.write("{\"next\":1}\n");
    EXPECT_EQ(b.readLine(5s), "{\"next\":1}");  // and nothing else came in between
    b.closeStdin();
    EXPECT_EQ(b.wait(), 0);
  }
  // A notification, and a response to the server, have nothing to wait for.
  TestHost host([](auto&) { return Answer(202, "", ""); });
  auto r = runKalvorn({"mcp"}, envFor(host.port(), home.path()),
                      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/x\"}\n{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{}}\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(host.requests().size(), 2u);
}

// Closed and non-blocking standard streams are POSIX matters: a Windows
// socket never takes a descriptor's number, and its pipes do not block that way.
#if !defined(_WIN32)
TEST(Hostile, ClosedStandardStreamsNeverReachTheHost) {
  TempDir home;
  // Every answer makes the bridge write: a reply line, and for the 500 a log line.
  TestHost host([](const RecordedRequest& r) {
    if (r.body.find("\"fail\"") != std::string::npos) return Answer(500, "boom", "text/plain");
    return Answer(200, "{\"ok\":1}");
  });
  const std::string input = "{\"id\":1}\n{\"id\":2,\"fail\":1}\n{\"id\":3}\n";
  for (const char* redirections : {">&-", "2>&-", ">&- 2>&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(redirections);
    size_t before = host.requests().size();
    bool noStdin = std::string(redirections).starts_with("<&-");
    auto r = viaShell(redirections, {"mcp"}, envFor(host.port(), home.path()), input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.timedOut);
    // Each request arrives clean: nothing written in front of it. They go
    // side by side, so in any order.
    const std::vector<std::string> bodies = {"{\"id\":1}", "{\"id\":2,\"fail\":1}", "{\"id\":3}"};
    auto reqs = host.requests();
    ASSERT_EQ(reqs.size() - before, noStdin ? 0u : bodies.size());
    std::vector<std::string> got;
    for (size_t i = before; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].method, "POST");
      EXPECT_EQ(reqs[i].target, "/mcp");
      got.push_back(reqs[i].body);
    }
    if (!noStdin) EXPECT_THAT(got, UnorderedElementsAreArray(bodies));
    if (std::string(redirections) == "2>&-") {
      EXPECT_THAT(Lines(r.out),
                  UnorderedElementsAre("{\"ok\":1}", "{\"ok\":1}",
                                       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"Kalvorn /mcp returned 500"}})"))
          << r.out;
      EXPECT_TRUE(r.out.ends_with("\n"));
    }
  }

  // The hook still posts its event with every stream closed; the document of
  // debug-runtime goes nowhere, which is no failure.
  TestHost events([](auto&) { return Answer(200, "{}"); });
  auto h = viaShell("<&- >&- 2>&-", {"hook", "--agent", "a"}, envFor(events.port(), home.path()), std::nullopt);
  EXPECT_EQ(h.status, 0);
  ASSERT_EQ(events.requests().size(), 1u);
  EXPECT_EQ(events.requests()[0].body.find("\"event\""), std::string::npos);
  auto d = viaShell(">&-", {"debug-runtime"}, envFor(events.port(), home.path()), std::nullopt);
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.err, "");
}

TEST(Hostile, NonBlockingStandardStreamsAreWaitedOn) {
  TempDir home;
  const std::string big = "{\"data\":\"" + std::string(1024 * 1024, 'x') + "\"}";
  TestHost host([&](const RecordedRequest& r) {
    return Answer(200, r.body.find("big") != std::string::npos ? big : "{\"ok\":1}");
  });
  Child b(KALVORN_BIN, {"mcp"}, envFor(host.port(), home.path()), "",
          Child::kNonBlockingStdin | Child::kNonBlockingStdout);
  std::this_thread::sleep_for(300ms);  // the bridge finds no input at first
  ASSERT_TRUE(b.write("{\"id\":1,\"big\":1}\n{\"id\":2}\n"));
  std::this_thread::sleep_for(300ms);  // and a reader too slow for a 1 MiB line
  // Both requests go at once: the replies come in either order.
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i)
    if (auto l = b.readLine(10s)) got.push_back(*l);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE((got[0] == big && got[1] == "{\"ok\":1}") || (got[0] == "{\"ok\":1}" && got[1] == big))
      << got[0].size() << " and " << got[1].size() << " bytes";
  b.closeStdin();
  EXPECT_EQ(b.wait(), 0);
  EXPECT_EQ(b.stderrText(), "");
}

#endif

TEST(Hostile, TokenWithControlCharactersIsNeverSent) {
  TempDir home;
  TestHost host([](auto&) { return Answer(200, "{}"); });
  // From the environment, and from the runtime file (JSON escapes).
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string file;
  };
  std::vector<Case> cases;
  for (char c : {'\x01', '\x1b', '\x1f', '\x7f'}) {
    cases.push_back({"env " + std::to_string(c), envFor(host.port(), home.path(), std::string("to") + c + "ken"), ""});
    char esc[8];
    snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
    cases.push_back({"file " + std::to_string(c), {{"HOME", home.path()}},
                     R"({"port":)" + std::to_string(host.port()) + R"(,"token":"to)" + esc + R"(ken"})"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(fs::path(RuntimeFilePath(home.path())).parent_path(), ec);
    if (!c.file.empty()) WriteRuntimeFile(home.path(), c.file);
    auto r = runKalvorn({"mcp"}, c.env, "{\"id\":1}\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Kalvorn app unreachable: POST http://127.0.0.1:)" +
                         std::to_string(host.port()) + "/mcp: invalid header value for Authorization\"}}\n");
    r = runKalvorn({"hook", "--agent", "a"}, c.env, "{}");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
  }
  EXPECT_EQ(host.connections(), 0);
}
