// The bridge while messages are under way: events relayed as they come,
// stdin read all the time, cancels, the client's answers and listen streams.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/process.h"
#include "support/test_host.h"

using namespace kalvorn::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

// One event carrying `json`, as one chunk.
std::string chunk(const std::string& json) {
  std::string ev = "event: message\ndata: " + json + "\n\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", ev.size());
  return size + ev + "\r\n";
}

// A stream that stays open after its events: the host never ends it.
Reply openStream(std::vector<std::string> events, std::chrono::milliseconds gap = 0ms) {
  Reply r;
  r.then(kStreamHead);
  for (size_t i = 0; i < events.size(); ++i) r.then(chunk(events[i]), i == 0 ? 0ms : gap);
  r.repeat = "e\r\n: keep-alive\n\n\r\n";
  r.repeatGap = 200ms;
  return r;
}

std::map<std::string, std::string> envFor(uint16_t port, const std::string& home) {
  return {{"HOME", home}, {"KALVORN_API_PORT", std::to_string(port)}, {"KALVORN_API_TOKEN", "t"}};
}

bool has(const std::string& body, const std::string& part) { return body.find(part) != std::string::npos; }

std::string reply(const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})"; }

}  // namespace

TEST(Live, EventsAreRelayedAsTheyComeAndAnOpenStreamEndsAtItsReply) {
  TempDir home;
  TestHost host([](const RecordedRequest& r) {
    if (has(r.body, "\"slow\""))
      return openStream({R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})",
                         reply("1")},
                        5000ms);
    return Answer(200, reply("2"));
  });
  // One at a time: request 2 waits for request 1's place, which its reply
  // frees though the stream stays open.
  auto env = envFor(host.port(), home.path());
  env["KALVORN_MCP_MAX_IN_FLIGHT"] = "1";
  Child b(KALVORN_BIN, {"mcp"}, env);
  b.write(R"({"jsonrpc":"2.0","id":1,"method":"slow"})" "\n" R"({"jsonrpc":"2.0","id":2,"method":"next"})" "\n");
  // Long before the reply leaves the host, 5 s later; and as the stream
  // never ends, only a live relay gets any line out at all.
  EXPECT_EQ(b.readLine(4000ms), R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})");
  EXPECT_EQ(b.readLine(), reply("1"));
  // The host keeps the stream open; the bridge ends it and goes on.
  EXPECT_EQ(b.readLine(), reply("2"));
  b.closeStdin();
  EXPECT_EQ(b.wait(), 0);
  EXPECT_EQ(b.stderrText(), "");
}

TEST(Live, ListenStreamRunsBesideTheQueueUntilCancelled) {
  TempDir home;
  TestHost host([](const RecordedRequest& r) {
    if (has(r.body, "subscriptions/listen"))
      return openStream({R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{}})",
                         R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{}})"},
                        300ms);
    if (has(r.body, "notifications/")) return Answer(202, "", "");
    return Answer(200, reply("2"));
  });
  Child b(KALVORN_BIN, {"mcp"}, envFor(host.port(), home.path()));
  b.write(R"({"jsonrpc":"2.0","id":"L","method":"subscriptions/listen","params":{"notifications":{"toolsListChanged":true}}})"
          "\n" R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
  // The ping is not held up by the stream that never ends.
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) {
    auto l = b.readLine();
    ASSERT_TRUE(l);
    lines.push_back(*l);
  }
  auto at = [&](const std::string& part) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return has(l, part); }) - lines.begin();
  };
  EXPECT_LT(at("\"id\":2"), 3);
  EXPECT_LT(at("acknowledged"), at("list_changed"));
  EXPECT_LT(at("list_changed"), 3);
  b.write(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"L"}})" "\n");
  b.closeStdin();
  EXPECT_EQ(b.wait(), 0);
  EXPECT_EQ(b.readLine(200ms), std::nullopt);  // nothing for the cancelled stream
  auto reqs = host.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(has(reqs[2].body, "notifications/cancelled"));
  EXPECT_NE(reqs[0].connection, reqs[1].connection);  // the listen has a connection of its own
}

TEST(Live, CancelClosesTheRequestUnderWayAndDropsAQueuedOne) {
  TempDir home;
  std::mutex mu;
  Clock::time_point cancelSeen;
  TestHost host([&](const RecordedRequest& r) {
    if (has(r.body, "\"hang\"")) {
      Reply rep;
      rep.hang = true;
      return rep;
    }
    if (has(r.body, "notifications/cancelled")) {
      std::lock_guard lock(mu);
      cancelSeen = Clock::now();
      return Answer(202, "", "");
    }
    return Answer(200, reply(has(r.body, "\"id\":4") ? "4" : "5"));
  });
  // One place, held by the hanging request: request 3 surely waits in the
  // queue, and what follows goes in input order.
  auto env = envFor(host.port(), home.path());
  env["KALVORN_MCP_MAX_IN_FLIGHT"] = "1";
  Child b(KALVORN_BIN, {"mcp"}, env);
  b.write(R"({"jsonrpc":"2.0","id":1,"method":"hang"})" "\n");
  b.write(R"({"jsonrpc":"2.0","id":3,"method":"queued"})" "\n");
  b.write(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})" "\n");
  // Only once request 1 is under way (a slow start may read all lines at once).
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(10ms))
    if (!host.requests().empty()) break;
  auto sent = Clock::now();
  b.write(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})" "\n");
  b.write(R"({"jsonrpc":"2.0","id":4,"method":"after"})" "\n");
  // Naming nothing known: it goes to the host in its turn.
  b.write(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})" "\n");
  b.write(R"({"jsonrpc":"2.0","id":5,"method":"last"})" "\n");
  EXPECT_EQ(b.readLine(), reply("4"));
  EXPECT_EQ(b.readLine(), reply("5"));
  b.closeStdin();
  EXPECT_EQ(b.wait(), 0);
  EXPECT_EQ(b.readLine(200ms), std::nullopt);  // nothing for 1, nothing for 3
  {
    std::lock_guard lock(mu);
    EXPECT_LT(cancelSeen - sent, 5s);  // not after the 30 s limit of the hanging request
  }
  // Request 3 and its cancel never left; the rest went in input order.
  std::vector<std::string> bodies;
  std::string all;
  for (const auto& r : host.requests()) {
    bodies.push_back(r.body);
    all += r.body + "\n";
  }
  ASSERT_EQ(bodies.size(), 5u) << all << b.stderrText();
  EXPECT_TRUE(has(bodies[0], "\"hang\""));
  auto at = [&](const std::string& part) {
    return std::find_if(bodies.begin(), bodies.end(), [&](const std::string& b) { return has(b, part); }) - bodies.begin();
  };
  EXPECT_LT(at("\"requestId\":1"), 5);
  EXPECT_LT(at("\"after\""), at("\"requestId\":99"));
  EXPECT_LT(at("\"requestId\":99"), at("\"last\""));
}

TEST(Live, ClientAnswerIsPostedAtOnceOnItsOwnConnection) {
  TempDir home;
  std::mutex mu;
  Clock::time_point answered{}, started{};
  TestHost host([&](const RecordedRequest& r) {
    std::lock_guard lock(mu);
    if (has(r.body, "\"result\"")) {
      answered = Clock::now();
      return Answer(202, "", "");
    }
    started = Clock::now();
    return openStream({R"({"jsonrpc":"2.0","id":"s1","method":"roots/list"})", reply("1")}, 2000ms);
  });
  Child b(KALVORN_BIN, {"mcp"}, envFor(host.port(), home.path()));
  b.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})" "\n");
  EXPECT_EQ(b.readLine(), R"({"jsonrpc":"2.0","id":"s1","method":"roots/list"})");
  b.write(R"({"jsonrpc":"2.0","id":"s1","result":{"roots":[]}})" "\n");
  EXPECT_EQ(b.readLine(), reply("1"));
  b.closeStdin();
  EXPECT_EQ(b.wait(), 0);
  auto reqs = host.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].connection, reqs[1].connection);
  std::lock_guard lock(mu);
  EXPECT_LT(answered - started, 1900ms);  // while the call was still under way
}

// The end of input waits for the client's answers and cancels still on
// their way: one more than may be posted at once, so the last of them waits
// for a place.
TEST(Live, TheEndOfInputWaitsForAnswersAndCancelsOnTheirWay) {
  std::vector<std::string> answers;
  for (int i = 1; i <= 17; ++i) answers.push_back(R"({"jsonrpc":"2.0","id":"s)" + std::to_string(i) + R"(","result":{}})");
  std::vector<std::string> thenCancel(answers.begin(), answers.end() - 1);
  thenCancel.push_back(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  struct Case {
    const char* name;
    std::string under;              // a request under way first, if any
    std::vector<std::string> last;  // then these at once, and the end of input
  };
  const Case cases[] = {
      {"answers", "", answers},
      {"answers, then a cancel of the call under way", R"({"jsonrpc":"2.0","id":1,"method":"hang"})", thenCancel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    TestHost host([](const RecordedRequest& r) {
      Reply rep;
      if (has(r.body, "\"hang\"")) {
        rep.hang = true;
        return rep;
      }
      // Each answer holds its place a while, and leaves no connection to
      // take the last at once.
      rep = Answer(202, "", "", "Connection: close\r\n");
      rep.pieces[0].first = 200ms;
      rep.close = true;
      return rep;
    });
    Child b(KALVORN_BIN, {"mcp"}, envFor(host.port(), home.path()));
    if (!c.under.empty()) {
      b.write(c.under + "\n");
      for (auto until = Clock::now() + 30s; Clock::now() < until && host.requests().empty();)
        std::this_thread::sleep_for(10ms);
      ASSERT_EQ(host.requests().size(), 1u);
    }
    std::string all;
    for (const auto& l : c.last) all += l + "\n";
    b.write(all);
    b.closeStdin();
    EXPECT_EQ(b.wait(), 0);
    EXPECT_EQ(b.readLine(200ms), std::nullopt);
    std::vector<std::string> got;
    for (const auto& r : host.requests())
      if (r.body != c.under) got.push_back(r.body);
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.last;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST(Live, StreamCutBeforeOrAfterItsReply) {
  TempDir home;
  const std::string progress = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})";
  TestHost host([&](const RecordedRequest& r) {
    Reply rep;
    rep.then(kStreamHead).then(chunk(progress));
    if (has(r.body, "\"after\"")) rep.then(chunk(reply("2")));
    rep.then("5\r\ndat", 50ms).close = true;  // cut inside a chunk
    return rep;
  });
  auto r = kalvorn::test::Run(KALVORN_BIN, {.args = {"mcp"},
                             .env = envFor(host.port(), home.path()),
                             .stdinData = R"({"jsonrpc":"2.0","id":1,"method":"before"})" "\n"
                                          R"({"jsonrpc":"2.0","id":2,"method":"after"})" "\n"});
  EXPECT_EQ(r.status, 0);
  const std::string cut =
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Kalvorn app unreachable: POST http://127.0.0.1:)";
  // Side by side, the two requests' lines come in any order. The second
  // request's reply came before the cut: nothing follows it.
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), progress), 2) << r.out;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), reply("2")), 1) << r.out;
  // The progress lines are alike: each last line has one of its own before it.
  int progressSeen = 0, lastSeen = 0;
  for (const auto& l : lines) {
    if (l == progress) {
      ++progressSeen;
      continue;
    }
    ++lastSeen;
    EXPECT_LE(lastSeen, progressSeen) << r.out;
    if (l == reply("2")) continue;
    EXPECT_EQ(l.rfind(cut, 0), 0u) << l;
    EXPECT_NE(l.find("connection closed before the answer was complete"), std::string::npos) << l;
  }
}

// The reply and what breaks the stream after it come in one piece, so the
// bridge meets the failure with the reply already out: it stands alone.
TEST(Live, AStreamBrokenRightAfterItsReplyGetsNoSecondLine) {
  const std::pair<const char*, std::string> breaks[] = {
      {"a bad chunk size", "zz\r\ndata\r\n"},
      {"a chunk cut short", "9\r\ndat"},
  };
  for (const auto& [name, broken] : breaks) {
    SCOPED_TRACE(name);
    TempDir home;
    TestHost host([&](const RecordedRequest&) {
      Reply rep;
      rep.then(kStreamHead + chunk(reply("1")) + broken).close = true;
      return rep;
    });
    auto r = kalvorn::test::Run(KALVORN_BIN, {.args = {"mcp"},
                               .env = envFor(host.port(), home.path()),
                               .stdinData = R"({"jsonrpc":"2.0","id":1,"method":"m"})" "\n"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, reply("1") + "\n");
  }
}

TEST(Live, FailedNotificationIsLoggedNeverAnswered) {
  TempDir home;
  TestHost host([](const RecordedRequest&) { return Answer(500, "boom", "text/plain"); });
  auto r = kalvorn::test::Run(KALVORN_BIN, {.args = {"mcp"},
                             .env = envFor(host.port(), home.path()),
                             .stdinData = R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
                                          R"({"jsonrpc":"2.0","id":7,"result":{}})" "\n"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[kalvorn mcp] upstream 500: boom\n[kalvorn mcp] upstream 500: boom\n");
  // Unreachable: logged, still no line.
  auto u = kalvorn::test::Run(KALVORN_BIN, {.args = {"mcp"},
                             .env = envFor(UnusedLoopbackPort(), home.path()),
                             .stdinData = R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
                                          "not json\n"});
  EXPECT_EQ(u.status, 0);
  EXPECT_EQ(u.out.rfind(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Kalvorn app unreachable: )", 0),
            0u)
      << u.out;
  EXPECT_EQ(std::count(u.out.begin(), u.out.end(), '\n'), 1);
}
