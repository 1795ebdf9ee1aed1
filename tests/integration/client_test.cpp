// What clients do at their end of the bridge: leave, end their input with
// work under way, run into a host that is down, read slowly, or try another
// framing.
#include <algorithm>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/process.h"
#include "support/test_host.h"

using namespace kalvorn::test;
using namespace std::chrono_literals;

namespace {

const std::string kInit = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
const std::string kCall = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})";

bool has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

class Client : public ::testing::Test {
 protected:
  std::map<std::string, std::string> envFor(uint16_t port) const {
    return {{"HOME", home.path()}, {"KALVORN_API_PORT", std::to_string(port)}, {"KALVORN_API_TOKEN", "tok"}};
  }
  // Waits until the host has had a request with `part` in its body.
  static bool arrives(const TestHost& host, std::string_view part) {
    for (int i = 0; i < 1000; ++i) {
      auto reqs = host.requests();
      if (std::any_of(reqs.begin(), reqs.end(), [&](const RecordedRequest& r) { return has(r.body, part); }))
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  static int deletes(const TestHost& host, const std::string& session) {
    auto reqs = host.requests();
    return static_cast<int>(std::count_if(reqs.begin(), reqs.end(), [&](const RecordedRequest& r) {
      return r.method == "DELETE" && r.header("Mcp-Session-Id") == session;
    }));
  }
  TempDir home;
};

// A host with a session, on which `slow` calls get `call`'s answer and
// anything else posted gets a 202.
Reply sessionHost(const RecordedRequest& r, const std::function<Reply()>& call) {
  if (r.method == "DELETE") return Answer(200, "");
  if (r.method == "GET") return Answer(405, "");
  if (has(r.body, "\"initialize\""))
    return Answer(200, R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-11-25"}})", "application/json",
                  "Mcp-Session-Id: s-1\r\n");
  if (has(r.body, "\"slow\"")) return call();
  return Answer(202, "", "");
}

Reply stuck() {
  Reply r;
  r.hang = true;
  return r;
}

}  // namespace

#if !defined(_WIN32)
TEST_F(Client, OneThatLeavesEndsTheBridgeAndItsSessionAtOnce) {
  // Gone with a request stuck at the host: nobody will read its answer.
  struct Case {
    const char* name;
    bool closeStdin;
  };
  for (const Case& k : {Case{"stdout closed, stdin left open", false}, Case{"both closed", true}}) {
    SCOPED_TRACE(k.name);
    TestHost host([](const RecordedRequest& r) { return sessionHost(r, stuck); });
    Child c(KALVORN_BIN, {"mcp"}, envFor(host.port()));
    c.write(kInit + "\n");
    ASSERT_TRUE(c.readLine());
    c.write(kInitialized + "\n" + kCall + "\n");
    ASSERT_TRUE(arrives(host, "\"slow\""));
    auto start = std::chrono::steady_clock::now();
    c.closeStdout();
    if (k.closeStdin) c.closeStdin();
    EXPECT_EQ(c.wait(20s), 1);
    // It waited neither for the host's 30 s nor for the grace.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_NE(c.stderrText().find("[kalvorn mcp] stdout closed by its reader: ending\n"), std::string::npos)
        << c.stderrText();
    EXPECT_EQ(deletes(host, "s-1"), 1);
  }
}
#endif

TEST_F(Client, TheEndOfInputGivesWhatIsUnderWayAShortGrace) {
  struct Case {
    const char* name;
    std::function<Reply()> call;
    bool cancel;  // a cancel for the call comes last
    std::string out;
  };
  const std::string result = R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})";
  const Case cases[] = {
      {"an answer inside the grace is relayed",
       [&] {
         Reply r = Answer(200, result);
         r.pieces.front().first = 300ms;
         return r;
       },
       false, result + "\n"},
      {"a stuck request gets its error at the end of the grace", stuck, false,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Kalvorn app did not answer within 2 s of the end of input"}})"
       "\n"},
      {"a cancelled one gets nothing, and its cancel holds nothing up", stuck, true, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TestHost host([&](const RecordedRequest& r) {
      // The cancel is held too: it must not hold the end.
      if (has(r.body, "notifications/cancelled")) return stuck();
      return sessionHost(r, k.call);
    });
    Child c(KALVORN_BIN, {"mcp"}, envFor(host.port()));
    c.write(kInit + "\n");
    ASSERT_TRUE(c.readLine());
    c.write(kInitialized + "\n" + kCall + "\n");
    ASSERT_TRUE(arrives(host, "\"slow\""));
    if (k.cancel)
      c.write(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
              "\n");
    auto start = std::chrono::steady_clock::now();
    c.closeStdin();
    std::string out;
    while (auto l = c.readLine(20s)) out += *l + "\n";
    EXPECT_EQ(c.wait(20s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the host's 30 s
    EXPECT_EQ(out, k.out);
    EXPECT_EQ(deletes(host, "s-1"), 1);
  }
}

TEST_F(Client, AHostThatIsDownCostsOneWindowPerOutage) {
  uint16_t port = UnusedLoopbackPort();
  Child c(KALVORN_BIN, {"mcp"}, envFor(port));
  std::chrono::steady_clock::time_point afterFirst;
  for (int id = 1; id <= 3; ++id) {
    c.write("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"ping\"}\n");
    auto line = c.readLine(20s);
    ASSERT_TRUE(line);
    EXPECT_TRUE(has(*line, "\"id\":" + std::to_string(id) + ",\"error\"")) << *line;
    EXPECT_TRUE(has(*line, "Kalvorn app unreachable: ")) << *line;
    if (id == 1) afterFirst = std::chrono::steady_clock::now();
  }
  // The first spent the window of 3 s; the others had none of their own.
  EXPECT_LT(std::chrono::steady_clock::now() - afterFirst, 4s);

  // Back on the same port: the next message finds it.
  TestHost host([](const RecordedRequest&) { return Answer(200, R"({"jsonrpc":"2.0","id":4,"result":{}})"); }, port);
  c.write(R"({"jsonrpc":"2.0","id":4,"method":"ping"})"
          "\n");
  EXPECT_EQ(c.readLine(20s), R"({"jsonrpc":"2.0","id":4,"result":{}})");
  c.closeStdin();
  EXPECT_EQ(c.wait(), 0);
  EXPECT_EQ(host.requests().size(), 1u);
}

#if !defined(_WIN32)
TEST_F(Client, AReplyWaitsUntilTheMessagesBeforeItWereRead) {
  // The host sends progress and the result in one piece; a client that
  // reads a chunk at a time, a little after it came, gets the progress in
  // one read and the result in the next. A loaded machine may delay the
  // reader past the bridge's bound, so a few tries are allowed.
  std::string progress;
  for (int i = 1; i <= 3; ++i)
    progress += R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t","progress":)" +
                std::to_string(i) + "}}\n";
  const std::string result = R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})";
  std::string sse;
  for (size_t at = 0, nl; (nl = progress.find('\n', at)) != std::string::npos; at = nl + 1)
    sse += "data: " + progress.substr(at, nl - at) + "\n\n";
  sse += "data: " + result + "\n\n";
  TestHost host([&](const RecordedRequest&) { return Answer(200, sse, "text/event-stream"); });
  bool apart = false;
  for (int attempt = 0; attempt < 3 && !apart; ++attempt) {
    Child c(KALVORN_BIN, {"mcp"}, envFor(host.port()));
    c.write(kCall + "\n");
    std::string all, last;
    while (!has(all, result)) {
      auto chunk = c.readChunk(1ms);
      ASSERT_TRUE(chunk);
      all += last = *chunk;
    }
    EXPECT_EQ(all, progress + result + "\n");  // nothing lost or reordered either way
    apart = last == result + "\n";
    c.closeStdin();
    EXPECT_EQ(c.wait(), 0);
  }
  EXPECT_TRUE(apart) << "the result came in the same read as the progress before it, every time";
}
#endif

TEST_F(Client, ContentLengthFramingGetsAParseErrorAtOnce) {
  TestHost host([](const RecordedRequest&) { return Answer(200, "{}"); });
  Child c(KALVORN_BIN, {"mcp"}, envFor(host.port()));
  const std::string body = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})";
  for (const char* header : {"Content-Length: ", "content-length:"}) {
    SCOPED_TRACE(header);
    c.write(header + std::to_string(body.size()) + "\r\n\r\n");
    EXPECT_EQ(c.readLine(),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: expected one JSON message per line, not Content-Length framing"}})");
  }
  c.closeStdin();
  EXPECT_EQ(c.wait(), 0);
  EXPECT_TRUE(host.requests().empty());
  EXPECT_EQ(c.stderrText(),
            "[kalvorn mcp] a Content-Length header came: the bridge reads one JSON message per line, with no header\n"
                "[kalvorn mcp] a Content-Length header came: the bridge reads one JSON message per line, with no header\n");
}
