// Requests side by side: a slow call holds up nothing, the bound holds, and
// order is kept only where the protocol needs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/child.h"
#include "support/process.h"
#include "support/test_host.h"
#include "support/text.h"

using namespace kalvorn::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string idOf(const std::string& body) {
  size_t at = body.find("\"id\":");
  if (at == std::string::npos) return "";
  at += 5;
  return body.substr(at, body.find_first_of(",}", at) - at);
}

std::string call(const std::string& id, const std::string& name) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + name + R"(","arguments":{}}})";
}

std::string result(const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})"; }

// Holds the host's answers to some requests until the test lets them go;
// never longer than a generous bound, so no test can hang on it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::map<std::string, std::string> envFor(const TestHost& host, const std::string& home,
                                          const std::string& inFlight = "") {
  std::map<std::string, std::string> env = {
      {"HOME", home}, {"KALVORN_API_PORT", std::to_string(host.port())}, {"KALVORN_API_TOKEN", "t"}};
  if (!inFlight.empty()) env["KALVORN_MCP_MAX_IN_FLIGHT"] = inFlight;
  return env;
}

// Polls until `done` holds, for at most ten seconds.
bool eventually(const std::function<bool()>& done) {
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(10ms))
    if (done()) return true;
  return done();
}

size_t received(const TestHost& host, const std::string& part) {
  size_t n = 0;
  for (const auto& r : host.requests()) n += has(r.body, part);
  return n;
}

}  // namespace

// A fast call, and a ping, are answered while a slow call is still under way.
TEST(Parallel, ASlowCallHoldsUpNothing) {
  TempDir home;
  Gate slow;
  TestHost host([&](const RecordedRequest& r) {
    if (has(r.body, "\"slow\"")) slow.wait();
    return Answer(200, result(idOf(r.body)));
  });
  Child b(KALVORN_BIN, {"mcp"}, envFor(host, home.path()));
  b.write(call("1", "slow") + "\n" + call("2", "fast") + "\n");
  EXPECT_EQ(b.readLine(), result("2"));
  b.write(R"({"jsonrpc":"2.0","id":3,"method":"ping"})" "\n");
  EXPECT_EQ(b.readLine(), result("3"));
  slow.open();
  EXPECT_EQ(b.readLine(), result("1"));
  b.closeStdin();
  EXPECT_EQ(b.wait(), 0);
  EXPECT_EQ(b.stderrText(), "");
}

// At most N under way: the next waits for a place, and with 1 the old order
// holds whole, each request sent only once the one before was answered.
TEST(Parallel, TheBoundHoldsAndOneGivesTheOldOrder) {
  for (const std::string n : {"2", "1"}) {
    SCOPED_TRACE(n);
    TempDir home;
    Gate gate;
    std::mutex mu;
    std::vector<std::string> order;  // "in 1", "out 1": arrivals and answers
    TestHost host([&](const RecordedRequest& r) {
      std::string id = idOf(r.body);
      {
        std::lock_guard lock(mu);
        order.push_back("in " + id);
      }
      if (id == "1") gate.wait();
      std::lock_guard lock(mu);
      order.push_back("out " + id);
      return Answer(200, result(id));
    });
    Child b(KALVORN_BIN, {"mcp"}, envFor(host, home.path(), n));
    b.write(call("1", "slow") + "\n" + call("2", "a") + "\n" + call("3", "b") + "\n");
    if (n == "2") {
      // 1 and 2 go at once; 3 takes 2's place once it is answered.
      EXPECT_EQ(b.readLine(), result("2"));
      EXPECT_EQ(b.readLine(), result("3"));
    } else {
      ASSERT_TRUE(eventually([&] { return !host.requests().empty(); }));
      std::this_thread::sleep_for(300ms);  // room to send what must not go yet
      EXPECT_EQ(host.requests().size(), 1u);
    }
    gate.open();
    b.closeStdin();
    EXPECT_EQ(b.wait(), 0);
    std::set<std::string> rest;
    while (auto line = b.readLine(200ms)) rest.insert(*line);
    std::lock_guard lock(mu);
    if (n == "1") {
      EXPECT_EQ(rest, (std::set<std::string>{result("1"), result("2"), result("3")}));
      EXPECT_EQ(order, (std::vector<std::string>{"in 1", "out 1", "in 2", "out 2", "in 3", "out 3"}));
    } else {
      EXPECT_EQ(rest, std::set<std::string>{result("1")});
      auto at = [&](const std::string& e) { return std::find(order.begin(), order.end(), e) - order.begin(); };
      EXPECT_LT(at("out 2"), at("in 3"));  // never three at once
      EXPECT_LT(at("in 3"), at("out 1"));  // yet 3 did not wait for 1
    }
  }
}

// The start of a session in one write: nothing passes initialize before its
// answer, nor notifications/initialized before the host took it.
TEST(Parallel, TheStartOfASessionKeepsItsOrder) {
  TempDir home;
  std::mutex mu;
  std::map<std::string, Clock::time_point> in, out;
  TestHost host([&](const RecordedRequest& r) {
    std::string method = r.header("Mcp-Method");
    {
      std::lock_guard lock(mu);
      in[method] = Clock::now();
    }
    // Slow answers, so that anything sent early is seen early.
    std::this_thread::sleep_for(200ms);
    Reply reply;
    if (method == "initialize")
      reply = Answer(200, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})",
                     "application/json", "Mcp-Session-Id: s-1\r\n");
    else if (method == "notifications/initialized")
      reply = Answer(202, "", "");
    else if (r.method == "GET")
      reply = Answer(405, "", "");
    else
      reply = Answer(200, result(idOf(r.body)));
    std::lock_guard lock(mu);
    out[method] = Clock::now();
    return reply;
  });
  Child b(KALVORN_BIN, {"mcp"}, envFor(host, home.path()));
  b.write(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n"
          R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
          R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n"
          R"({"jsonrpc":"2.0","id":3,"method":"ping"})" "\n");
  std::set<std::string> lines;
  for (int i = 0; i < 3; ++i) lines.insert(b.readLine().value_or("none"));
  EXPECT_EQ(lines.count(result("2")) + lines.count(result("3")), 2u);
  b.closeStdin();
  EXPECT_EQ(b.wait(), 0);
  std::lock_guard lock(mu);
  ASSERT_EQ(in.count("notifications/initialized") + in.count("tools/list") + in.count("ping"), 3u);
  EXPECT_GT(in["notifications/initialized"], out["initialize"]);
  EXPECT_GT(in["tools/list"], out["notifications/initialized"]);
  EXPECT_GT(in["ping"], out["notifications/initialized"]);
  for (const auto& r : WithoutProbe(host.requests()))
    if (r.method == "POST" && r.header("Mcp-Method") != "initialize") EXPECT_EQ(r.header("Mcp-Session-Id"), "s-1");
}

// Cancels with many in flight: one under way closes its connection and goes
// to the host; one still waiting for a place is dropped with its cancel.
TEST(Parallel, CancelsOfCallsUnderWayAndWaiting) {
  TempDir home;
  Gate gate;
  TestHost host([&](const RecordedRequest& r) {
    if (has(r.body, "notifications/cancelled")) return Answer(202, "", "");
    gate.wait();
    return Answer(200, result(idOf(r.body)));
  });
  Child b(KALVORN_BIN, {"mcp"}, envFor(host, home.path(), "2"));
  b.write(call("1", "a") + "\n" + call("2", "b") + "\n" + call("3", "c") + "\n" + call("4", "d") + "\n");
  ASSERT_TRUE(eventually([&] { return host.requests().size() == 2; }));
  auto cancel = [](const std::string& id) {
    return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id + "}}\n";
  };
  b.write(cancel("4") + cancel("2"));
  ASSERT_TRUE(eventually([&] { return received(host, "notifications/cancelled") == 1; }));
  gate.open();
  std::set<std::string> lines;
  while (auto line = b.readLine(1000ms)) lines.insert(*line);
  b.closeStdin();
  EXPECT_EQ(b.wait(), 0);
  while (auto line = b.readLine(200ms)) lines.insert(*line);
  EXPECT_EQ(lines, (std::set<std::string>{result("1"), result("3")}));
  std::set<std::string> seen;
  for (const auto& r : host.requests()) seen.insert(has(r.body, "cancelled") ? "cancel " + r.body.substr(r.body.find("requestId") + 11, 1) : idOf(r.body));
  EXPECT_EQ(seen, (std::set<std::string>{"1", "2", "3", "cancel 2"}));
}

// A bound that is no number from 1 to 256 is said once; the default stands.
TEST(Parallel, ABadBoundIsSaidOnceAndTheDefaultStands) {
  for (const std::string bad : {"0", "257", "abc", "1x", "-1", " 4"}) {
    SCOPED_TRACE(bad);
    TempDir home;
    Gate gate;
    TestHost host([&](const RecordedRequest& r) {
      gate.wait();
      return Answer(200, result(idOf(r.body)));
    });
    Child b(KALVORN_BIN, {"mcp"}, envFor(host, home.path(), bad));
    std::string input;
    for (int i = 1; i <= 3; ++i) input += call(std::to_string(i), "x") + "\n";
    b.write(input);
    // All three under way at once: the default, not the bad value.
    EXPECT_TRUE(eventually([&] { return host.requests().size() == 3; }));
    gate.open();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.readLine());
    b.closeStdin();
    EXPECT_EQ(b.wait(), 0);
    EXPECT_EQ(b.stderrText(), "[kalvorn mcp] KALVORN_MCP_MAX_IN_FLIGHT=\"" + bad +
                                  "\" is not a number from 1 to 256; using 32\n");
  }
}

// The top of the range is taken: at 256 more go at once than the default
// lets, and nothing is said.
TEST(Parallel, TheTopOfTheRangeIsTaken) {
  TempDir home;
  Gate gate;
  TestHost host([&](const RecordedRequest& r) {
    gate.wait();
    return Answer(200, result(idOf(r.body)));
  });
  Child b(KALVORN_BIN, {"mcp"}, envFor(host, home.path(), "256"));
  constexpr int kCalls = 40;  // beyond the default of 32
  std::string input;
  for (int i = 1; i <= kCalls; ++i) input += call(std::to_string(i), "x") + "\n";
  b.write(input);
  EXPECT_TRUE(eventually([&] { return host.requests().size() == kCalls; })) << host.requests().size();
  gate.open();
  for (int i = 0; i < kCalls; ++i) EXPECT_TRUE(b.readLine());
  b.closeStdin();
  EXPECT_EQ(b.wait(), 0);
  EXPECT_EQ(b.stderrText(), "");
}
