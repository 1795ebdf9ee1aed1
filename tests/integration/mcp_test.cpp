#include <csignal>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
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
using ::testing::UnorderedElementsAre;

namespace {

// Each test gets a fresh fixture and so its own home directory: a runtime file written by one test
// can't supply settings to another.
class Mcp : public ::testing::Test {
 protected:
  // Port and token given here spare a test the runtime file. Tests about that file pass only HOME,
  // so that the bridge has to read it.
  std::map<std::string, std::string> envFor(uint16_t port, const std::string& token = "tok") const {
    return {{"HOME", home.path()}, {"KALVORN_API_PORT", std::to_string(port)}, {"KALVORN_API_TOKEN", token}};
  }
  // Runs the bridge over a whole input and returns what it printed.
  RunResult bridge(const std::string& input, std::map<std::string, std::string> env) {
    RunOptions o;
    o.args = {"mcp"};
    o.env = std::move(env);
    o.stdinData = input;
    // Long enough for the three-second retry window, but shorter than the 30 s request limit; a
    // test that waits for that limit has to build its own options.
    o.timeout = 20s;
    return kalvorn::test::Run(KALVORN_BIN, o);
  }
  // The token is pasted into the JSON unescaped, so it must hold no quote or backslash.
  void writeRuntimeFile(uint16_t port, const std::string& token) {
    WriteRuntimeFile(home.path(), R"({"port":)" + std::to_string(port) + R"(,"token":")" + token + R"("})");
  }
  TempDir home;
};

}  // namespace

TEST_F(Mcp, ForwardsEachLineWithHeadersAndRelaysAnswers) {
  TestHost host([](const RecordedRequest& r) {
    if (r.body.find("pretty") != std::string::npos)
      return Answer(200, "{\n  \"jsonrpc\": \"2.0\",\n  \"id\": 1,\n  \"result\": {\"text\": \"a  b <&>\"}\n}\n");
    // The stream mixes LF and CR LF, a comment, `data:` with and without a space, and a last event
    // with no blank line after it. The odd case of the content type checks that it is matched
    // regardless of case and despite the charset parameter.
    if (r.body.find("sse") != std::string::npos)
      return Answer(200, ": comment\nevent: message\ndata: {\"id\":2,\n\ndata:{\"n\":1}\r\n\r\ndata: [3]\n",
                    "Text/Event-Stream; charset=utf-8");
    if (r.body.find("notify") != std::string::npos) return Answer(202, "", "");
    // 399 is the highest status still relayed as an ordinary answer. The CR and the LF each turn
    // into a space, hence the two spaces in the expected "not json  line".
    if (r.body.find("399") != std::string::npos) return Answer(399, "not json\r\nline", "text/plain");
    return Answer(200, R"({"echo":true})");
  });
  auto env = envFor(host.port());
  env["KALVORN_TERMINAL_ID"] = "42";
  // Unlike the terminal id, this value must not reach the host: its header is expected to be
  // absent, not empty.
  env["KALVORN_WORKTREE_ID"] = "wt-Bad";
  // Five of these lines are sent: the empty ones and the one with a lone CR are skipped, while the
  // line of two spaces goes out as it is. The last has no line feed and still counts. A CR before
  // the line feed is no part of the body.
  auto r = bridge(
      "{\"id\":1,\"method\":\"pretty\"}\r\n\n\r\n{\"id\":2,\"method\":\"sse\"}\n{\"method\":\"notify\"}\n  \n"
      "{\"id\":3,\"method\":\"399\"}",
      env);
  EXPECT_EQ(r.status, 0);
  // The stream ended without a reply to request 2: the client still gets one.
  EXPECT_EQ(r.err, "[kalvorn mcp] upstream 200: no reply to a request\n");
  // Requests go side by side, so their lines come in any order; each
  // request's own keep theirs.
  const std::vector<std::string> second = {
      "{\"id\":2,",  // not JSON on its own: written as it came, line breaks flattened
      "{\"n\":1}", "[3]",
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":-32000,\"message\":\"Kalvorn /mcp returned 200 without a reply\"}}"};
  auto lines = Lines(r.out);
  EXPECT_THAT(lines, UnorderedElementsAre("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"text\":\"a  b <&>\"}}", second[0],
                                          second[1], second[2], second[3], "{\"echo\":true}", "not json  line"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\n"));
  // Gives the index of a line's first occurrence, or lines.size() if it is missing. The match
  // above has already shown that these lines are there, so a missing one can't pass unnoticed as
  // "later".
  auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
  for (size_t i = 1; i < second.size(); ++i) EXPECT_LT(at(second[i - 1]), at(second[i])) << r.out;
  auto reqs = host.requests();
  std::vector<std::string> bodies;
  for (const auto& q : reqs) bodies.push_back(q.body);
  const std::string first = "{\"id\":1,\"method\":\"pretty\"}";
  EXPECT_THAT(bodies, UnorderedElementsAre(first, "{\"id\":2,\"method\":\"sse\"}", "{\"method\":\"notify\"}", "  ",
                                           "{\"id\":3,\"method\":\"399\"}"));
  auto sent = [&](const std::string& body) {
    return std::find_if(reqs.begin(), reqs.end(), [&](const RecordedRequest& q) { return q.body == body; });
  };
  // Must be fatal, as the next statement dereferences the iterator.
  ASSERT_NE(sent(first), reqs.end());
  const RecordedRequest& q = *sent(first);
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/mcp");
  EXPECT_EQ(q.header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(q.header("Content-Type"), "application/json");
  EXPECT_EQ(q.header("Authorization"), "Bearer tok");
  EXPECT_EQ(q.header("X-Kalvorn-Terminal-Id"), "42");
  EXPECT_EQ(q.headerCount("X-Kalvorn-Worktree-Id"), 0);
  // Connections are kept alive: what starts once the notification was
  // answered goes on one an earlier message came on.
  auto after = [](const RecordedRequest& x) { return x.body == "  " || x.body.find("399") != std::string::npos; };
  std::set<int> earlier;
  for (const auto& x : reqs)
    if (!after(x)) earlier.insert(x.connection);
  int reused = 0;
  for (const auto& x : reqs)
    if (after(x) && earlier.count(x.connection)) ++reused;
  // One reuse is enough: the two late messages may run side by side, and then one of them may need
  // a connection of its own.
  EXPECT_GE(reused, 1) << host.connections() << " connections";
}

TEST_F(Mcp, FailedAnswersBecomeErrorRepliesAndLogLines) {
  const std::string body300(300, 'x'), body200(200, 'y');
  TestHost host([&](const RecordedRequest& r) {
    if (r.body.find("\"abc\"") != std::string::npos) return Answer(500, body300, "text/plain");
    if (r.body.find("<") != std::string::npos) return Answer(400, body200, "text/plain");
    Reply huge;
    // One byte over 100 MiB (104857600). No body follows, so the declared length alone has to
    // trigger the refusal.
    huge.then("HTTP/1.1 200 OK\r\nContent-Length: 104857601\r\n\r\n");
    return huge;
  });
  // The second message shows that the id key is matched by exact case: the reply carries "<x>",
  // not 1. The third shows that an explicit null id still gets a reply.
  auto r = bridge("{\"id\":\"abc\"}\n{\"ID\":1,\"id\":\"<x>\"}\n{\"id\":null}\n", envFor(host.port()));
  EXPECT_EQ(r.status, 0);
  // Side by side: the replies, and the log lines, come in any order.
  EXPECT_THAT(Lines(r.out),
              UnorderedElementsAre(
                  R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32000,"message":"Kalvorn /mcp returned 500"}})",
                  R"({"jsonrpc":"2.0","id":"\u003cx\u003e","error":{"code":-32000,"message":"Kalvorn /mcp returned 400"}})",
                  R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Kalvorn app unreachable: response body exceeds 104857600 byte limit"}})"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\n"));
  // The log quotes at most 200 bytes of the body: 300 are cut and marked with "...", exactly 200
  // stay whole and unmarked.
  EXPECT_THAT(Lines(r.err), UnorderedElementsAre("[kalvorn mcp] upstream 500: " + std::string(200, 'x') + "...",
                                                 "[kalvorn mcp] upstream 400: " + body200,
                                                 "[kalvorn mcp] request failed: response body exceeds 104857600 byte limit"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("\n"));
}

TEST_F(Mcp, AHostThatNeverReadsTheRequestFailsItAtTheLimit) {
  // The 30 s limit (shortened) holds while the request is being written, not
  // only while its answer is awaited. The name goes in a header too, in
  // base64 as it is not ASCII: some 7 MiB in all, more than the system's
  // buffers take in. Input stays open: its end would cut the wait short.
  TestHost host([](const RecordedRequest&) { return Answer(200, "{}"); });
  host.neverRead();
  std::string name;
  for (int i = 0; i < 3 << 19; ++i) name += "\xC3\xA9";
  Child c(kShortenedBin, {"mcp"}, withShortenedTimes(envFor(host.port())));
  c.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name + "\"}}\n");
  auto line = c.readLine(150s);
  ASSERT_TRUE(line) << "no end to a request the host never read";
  EXPECT_EQ(*line, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Kalvorn app unreachable: POST http://127.0.0.1:)" +
                       std::to_string(host.port()) + R"(/mcp: write: deadline exceeded"}})");
  c.closeStdin();
  EXPECT_EQ(c.wait(), 0);
  EXPECT_EQ(host.connections(), 1);
}

TEST_F(Mcp, UnreadableSettingsAnswerEveryMessage) {
  // No port, no token and no runtime file in the new home, so there is no address to send to.
  std::map<std::string, std::string> env{{"HOME", home.path()}};
  auto r = bridge("{\"id\":7}\nnot json\n", env);
  EXPECT_EQ(r.status, 0);
  std::string why = "runtime file unavailable: open " + RuntimeFilePath(home.path()) + ": no such file or directory";
  // The path is quoted inside a JSON string in the replies but stands plain in the log, so the two
  // expectations need different forms.
  std::string inReply = JsonEscaped(why);
  // A line that is not JSON has no id to take over and is answered with null.
  EXPECT_EQ(r.out, R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"Kalvorn app unreachable: )" + inReply +
                       "\"}}\n" + R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Kalvorn app unreachable: )" +
                       inReply + "\"}}\n");
  EXPECT_EQ(r.err, "[kalvorn mcp] request failed: " + why + "\n[kalvorn mcp] request failed: " + why + "\n");
}

TEST_F(Mcp, RuntimeFilePortOutsideTheRangeIsRefusedByAddress) {
  struct Case {
    // Wider than a port on purpose. The fixture's writeRuntimeFile takes a uint16_t and would turn
    // 70000 into 4464 and -1 into 65535, both valid; hence the direct call below.
    int64_t port;
    // Already escaped as it appears inside the JSON reply.
    std::string why;
  };
  const Case cases[] = {
      {70000, R"(parse \"http://127.0.0.1:70000/mcp\": invalid port 70000)"},
      {-1, R"(parse \"http://127.0.0.1:-1/mcp\": invalid port \":-1\" after host)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    WriteRuntimeFile(home.path(), R"({"port":)" + std::to_string(c.port) + R"(,"token":"t"})");
    auto r = bridge("{\"id\":7}\n", {{"HOME", home.path()}});
    EXPECT_EQ(r.out, R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"Kalvorn app unreachable: )" + c.why +
                         "\"}}\n");
  }
}

TEST_F(Mcp, RefusedConnectionsRetriedForThreeSeconds) {
  uint16_t port = UnusedLoopbackPort();
  // Nothing listens: the error reply comes after the retry window. Input
  // stays open, as its end would cut the window to the grace.
  auto start = std::chrono::steady_clock::now();
  Child c(KALVORN_BIN, {"mcp"}, envFor(port));
  c.write("{\"id\":1}\n");
  auto line = c.readLine(20s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(line);
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 8s);
  EXPECT_NE(line->find("Kalvorn app unreachable: POST http://127.0.0.1:" + std::to_string(port) + "/mcp"),
            std::string::npos)
      << *line;
#if !defined(_WIN32)  // Windows has words of its own
  EXPECT_NE(line->find("connection refused"), std::string::npos);
#endif
  c.closeStdin();
  EXPECT_EQ(c.wait(), 0);

  // A host that starts listening a second later gets the message exactly once.
  std::unique_ptr<TestHost> late;
  std::thread starter([&] {
    std::this_thread::sleep_for(1s);
    late = std::make_unique<TestHost>([](auto&) { return Answer(200, R"({"late":true})"); }, port);
  });
  Child d(KALVORN_BIN, {"mcp"}, envFor(port));
  d.write("{\"id\":2}\n");
  line = d.readLine(20s);
  starter.join();
  EXPECT_EQ(line, "{\"late\":true}");
  d.closeStdin();
  EXPECT_EQ(d.wait(), 0);
  EXPECT_EQ(late->requests().size(), 1u);
}

TEST_F(Mcp, RotatedTokenResentOnceAndMovedPortPickedUp) {
  // The handler reads this by reference. The test changes it only after reading the previous
  // answer, when no request is under way.
  std::string accepted = "old-token";
  // Held by pointer so that the host can be destroyed halfway through the test, which frees its
  // port.
  auto owned = std::make_unique<TestHost>([&](const RecordedRequest& r) {
    if (r.header("Authorization") != "Bearer " + accepted) return Answer(401, "unauthorized", "text/plain");
    return Answer(200, R"({"ok":")" + accepted + "\"}");
  });
  TestHost& host = *owned;
  writeRuntimeFile(host.port(), "old-token");
  Child c(KALVORN_BIN, {"mcp"}, {{"HOME", home.path()}});
  c.write("{\"id\":1}\n");
  EXPECT_EQ(c.readLine(), R"({"ok":"old-token"})");

  accepted = "new-token";
  writeRuntimeFile(host.port(), "new-token");
  c.write("{\"id\":2}\n");
  EXPECT_EQ(c.readLine(), R"({"ok":"new-token"})");
  auto reqs = host.requests();
  // One request for id 1 and two for id 2. The bridge first sends id 2 with the token it already
  // had, gets 401, reads the file again and resends with the new one.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer old-token");
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer new-token");

  // 401 with unchanged settings: no second send.
  accepted = "something-else";
  c.write("{\"id\":3}\n");
  EXPECT_EQ(c.readLine(), R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"Kalvorn /mcp returned 401"}})");
  EXPECT_EQ(host.requests().size(), 4u);

  // The host moves: this message fails after the window, the next one finds it.
  accepted = "new-token";
  // Started while the old host still holds its port, so the two can't share a number.
  TestHost moved([](auto&) { return Answer(200, R"({"moved":true})"); });
  writeRuntimeFile(moved.port(), "new-token");
  // Read before the reset, after which `host` refers to a destroyed object.
  uint16_t oldPort = host.port();
  owned.reset();  // the old port now refuses
  c.write("{\"id\":4}\n");
  // The answer comes only once the three-second retry window has passed.
  auto failed = c.readLine(10s);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find(std::to_string(oldPort)), std::string::npos) << *failed;
  c.write("{\"id\":5}\n");
  EXPECT_EQ(c.readLine(), R"({"moved":true})");
  c.closeStdin();
  EXPECT_EQ(c.wait(), 0);
}

TEST_F(Mcp, LineLengthLimit) {
  TestHost host([](const RecordedRequest& r) { return Answer(200, "{\"len\":" + std::to_string(r.body.size()) + "}"); });
  // The limit counts the line feed: 4194303 bytes plus a line feed just fit, 4194304 bytes before
  // it do not.
  const size_t max = 4 * 1024 * 1024;
  const std::string refused = "[kalvorn mcp] stdin read error: line too long: no line feed within 4194304 bytes\n";
  // Builds a JSON string of exactly n bytes, two of them quotes, so n must be at least 2.
  auto line = [](size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; };
  struct Case {
    const char* name;
    std::string input;
    int status;
    std::string out;
  };
  // An overlong line ends the reading with status 1, so `{"never":1}` is not sent, yet the line
  // accepted before it is still answered.
  const Case cases[] = {
      {"exactly 4 MiB with its line feed, then one byte more", line(max - 1) + "\n" + line(max) + "\n{\"never\":1}\n", 1,
       "{\"len\":" + std::to_string(max - 1) + "}\n"},
      {"a last line of exactly 4 MiB", "{}\n" + line(max), 1, "{\"len\":2}\n"},
      {"a last line one byte shorter", line(max - 1), 0, "{\"len\":" + std::to_string(max - 1) + "}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = host.requests().size();
    auto r = bridge(c.input, envFor(host.port()));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.status == 0 ? "" : refused);
    // The host serves every case, so only the growth of its list belongs to this one.
    EXPECT_EQ(host.requests().size() - before, 1u);
  }
}

#if !defined(_WIN32)
TEST_F(Mcp, FailedStdoutStopsTheBridge) {
  // Side by side, several answers are lost at once: still said once.
  // One at a time, the first lost answer keeps the rest from ever being sent.
  for (const char* inFlight : {"", "1"}) {
    SCOPED_TRACE(inFlight);
    TestHost host([](auto&) { return Answer(200, "{}"); });
    std::map<std::string, std::string> env = envFor(host.port());
    // An empty value means the variable stays unset and the default bound applies.
    if (*inFlight) env["KALVORN_MCP_MAX_IN_FLIGHT"] = inFlight;
    // /dev/full opens normally and fails writes with "no space left", so the loss shows only when
    // an answer is printed.
    Child c(KALVORN_BIN, {"mcp"}, env, "/dev/full");
    c.write("{\"id\":1}\n{\"id\":2}\n{\"id\":3}\n");
    EXPECT_EQ(c.wait(), 1);
    // An exact comparison, so a second report of the same failure would fail the test.
    EXPECT_EQ(c.stderrText(), "[kalvorn mcp] stdout write error: write stdout: no space left on device\n");
    if (*inFlight) EXPECT_EQ(host.requests().size(), 1u);  // nothing more runs once answers are lost
  }
}

TEST_F(Mcp, ClosedStdoutEndsTheProcess) {
  // Seen as the reader going away, or as the write that fails: no SIGPIPE.
  TestHost host([](auto&) { return Answer(200, "{}"); });
  Child c(KALVORN_BIN, {"mcp"}, envFor(host.port()));
  c.closeStdout();
  c.write("{\"id\":1}\n");
  EXPECT_EQ(c.wait(), 1);
  std::string err = c.stderrText();
  EXPECT_TRUE(err == "[kalvorn mcp] stdout closed by its reader: ending\n" ||
              err == "[kalvorn mcp] stdout write error: write stdout: broken pipe\n")
      << err;
}
#else
TEST_F(Mcp, ClosedStdoutEndsTheBridgeThroughTheFailedWrite) {
  // No SIGPIPE on Windows: the write fails and the bridge stops with status 1.
  // One request at a time, so the second is never sent once the first
  // answer is lost.
  TestHost host([](auto&) { return Answer(200, "{}"); });
  auto env = envFor(host.port());
  env["KALVORN_MCP_MAX_IN_FLIGHT"] = "1";
  Child c(KALVORN_BIN, {"mcp"}, env);
  c.closeStdout();
  c.write("{\"id\":1}\n{\"id\":2}\n");
  EXPECT_EQ(c.wait(), 1);
  EXPECT_EQ(c.stderrText().rfind("[kalvorn mcp] stdout write error: write stdout: ", 0), 0u) << c.stderrText();
  EXPECT_EQ(host.requests().size(), 1u);
}

TEST_F(Mcp, StandardStreamsAreBinary) {
  // No CR LF translation either way, and Ctrl-Z is a byte like any other.
  TestHost host([](const RecordedRequest& r) { return Answer(200, r.body); });
  // In text mode Windows would take 0x1A as the end of input and write each line feed as CR LF.
  // The CR after the first message is missing from the output because the bridge drops it as part
  // of the line end.
  auto r = bridge("{\"a\":\"x\u001a\"}\r\n\"\x1a\"\n", envFor(host.port()));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"a\":\"x\u001a\"}\n\"\x1a\"\n");
  ASSERT_EQ(host.requests().size(), 2u);
  EXPECT_EQ(host.requests()[1].body, "\"\x1a\"");
}
#endif

TEST_F(Mcp, ExitStatusAtEndOfInputAndExtraArguments) {
  TestHost host([](auto&) { return Answer(200, "{}"); });
  RunOptions o;
  // The surplus arguments must neither fail the run nor print anything.
  o.args = {"mcp", "--extra", "x"};
  o.env = envFor(host.port());
  o.stdinData = "";
  auto r = kalvorn::test::Run(KALVORN_BIN, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  // With no message to forward, the bridge doesn't even connect.
  EXPECT_EQ(host.connections(), 0);
}
