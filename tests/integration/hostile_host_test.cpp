// A host that tries to make the bridge loop, hold memory or lose a reply:
// streams that bring only ids, answers and lines held back, error bodies of
// every shape, huge lines the bridge never relays, ids it cannot send back,
// and a client that stops reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/process.h"
#include "support/shortened.h"
#include "support/test_host.h"
#include "support/text.h"

#if !defined(_WIN32)
#include <signal.h>
#endif

using namespace kalvorn::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kCall = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x"}})";

std::string progress(int k) {
  return R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t","progress":)" +
         std::to_string(k) + "}}";
}

std::string errorLine(const std::string& id, const std::string& message) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32000,"message":")" + message + "\"}}";
}

Reply stream(const std::string& body) { return Answer(200, body, "text/event-stream"); }

std::map<std::string, std::string> envFor(uint16_t port, const std::string& home) {
  return {{"HOME", home}, {"KALVORN_API_PORT", std::to_string(port)}, {"KALVORN_API_TOKEN", "t"}};
}

size_t gets(const TestHost& host) {
  size_t n = 0;
  for (const auto& r : host.requests()) n += r.method == "GET";
  return n;
}

// Waits until `done` holds, for at most `limit`.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 60s) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms))
    if (done()) return true;
  return done();
}

#if defined(__linux__)
// How much the bridge's peak resident memory grew since `baseKiB`, or -1
// where the figure would be another program's: under valgrind, or a build
// whose allocator holds freed memory back.
long growthKiB(pid_t pid, long baseKiB) {
#if defined(__SANITIZE_ADDRESS__)
  return -1;
#else
  if (GetEnv("KALVORN_TEST_WRAPPER")) return -1;
  long peak = ProcStatusKiB(pid, "VmHWM");
  return peak < 0 || baseKiB < 0 ? -1 : peak - baseKiB;
#endif
}
#endif

}  // namespace

// A stream that ends with nothing but a new id is not taken up for ever: the
// call gets its error, the standing stream is left closed. One that brings
// real events, or primes a new id, lives on; one without a delay of its own
// waits a second.
TEST(HostileHost, StreamsThatBringNothingEnd) {
  TempDir home;
  {
    SCOPED_TRACE("a call's stream of ids only, with retry: 0");
    std::atomic<int> n{0};
    TestHost host([&](const RecordedRequest&) {
      return stream("retry: 0\nid: e" + std::to_string(++n) + "\n\n");
    });
    Child c(kShortenedBin, {"mcp"}, withShortenedTimes(envFor(host.port(), home.path())));
    c.write(kCall + "\n");
    auto line = c.readLine(60s);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, errorLine("1", "Kalvorn /mcp returned 200 without a reply"));
    c.closeStdin();
    EXPECT_EQ(c.wait(30s), 0);
    // Delays of 0.1, 0.2 and 0.4 s (shortened), then the fourth end in a row gives up.
    EXPECT_EQ(gets(host), 3u);
    EXPECT_TRUE(has(c.stderrText(), "ended 4 times in a row with nothing: given up")) << c.stderrText();
  }
  // Streams that end after each event and bring something new each time:
  // the call lives on past seven such ends until its reply.
  struct Lively {
    std::string name;
    std::string (*attempt)(int k);  // the k-th answer, the POST's first
    bool relays;                    // each one brings a line for the client
  };
  const Lively lively[] = {
      {"real events", [](int k) { return "retry: 0\nid: e" + std::to_string(k) + "\ndata: " + progress(k) + "\n\n"; },
       true},
      {"a new id primed on an empty event", [](int k) { return "retry: 0\nid: p" + std::to_string(k) + "\ndata:\n\n"; },
       false},
  };
  const int takeUps = 10;
  for (const auto& l : lively) {
    SCOPED_TRACE(l.name);
    std::atomic<int> n{0};
    TestHost host([&](const RecordedRequest&) {
      int k = n++;
      if (k == takeUps) return stream("data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n");
      return stream(l.attempt(k));
    });
    Child c(kShortenedBin, {"mcp"}, withShortenedTimes(envFor(host.port(), home.path())));
    c.write(kCall + "\n");
    for (int k = 0; l.relays && k < takeUps; ++k) {
      auto line = c.readLine(30s);
      ASSERT_TRUE(line) << k;
      EXPECT_EQ(*line, progress(k));
    }
    auto reply = c.readLine(30s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, R"({"jsonrpc":"2.0","id":1,"result":{}})");
    c.closeStdin();
    EXPECT_EQ(c.wait(30s), 0);
    EXPECT_EQ(gets(host), static_cast<size_t>(takeUps));
  }
  {
    SCOPED_TRACE("the standing stream of ids only");
    std::atomic<int> n{0};
    TestHost host([&](const RecordedRequest& r) {
      if (r.method == "GET") return stream("retry: 0\nid: g" + std::to_string(++n) + "\n\n");
      if (has(r.body, "\"initialize\""))
        return Answer(200, R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18"}})", "application/json",
                      "Mcp-Session-Id: s1\r\n");
      return Answer(202, "");
    });
    Child c(kShortenedBin, {"mcp"}, withShortenedTimes(envFor(host.port(), home.path())));
    c.write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})" "\n");
    ASSERT_TRUE(c.readLine(30s));
    c.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
    ASSERT_TRUE(eventually([&] { return gets(host) >= 7; }));
    // Its delays double from 100 ms: after 6.3 s it has given up (shortened both).
    std::this_thread::sleep_for(shortened(8s));
    EXPECT_EQ(gets(host), 7u);
    c.closeStdin();
    EXPECT_EQ(c.wait(30s), 0);
    EXPECT_TRUE(has(c.stderrText(), "times in a row with nothing: left closed")) << c.stderrText();
  }
  {
    SCOPED_TRACE("a stream that names no delay is taken up after a second, not at once");
    std::mutex mu;
    std::vector<Clock::time_point> at;
    TestHost host([&](const RecordedRequest& r) {
      std::lock_guard lock(mu);
      at.push_back(Clock::now());
      if (r.method == "GET") return stream("data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n");
      return stream("id: e1\ndata: " + progress(0) + "\n\n");
    });
    Child c(kShortenedBin, {"mcp"}, withShortenedTimes(envFor(host.port(), home.path())));
    c.write(kCall + "\n");
    ASSERT_TRUE(c.readLine(30s));
    ASSERT_TRUE(c.readLine(30s));
    c.closeStdin();
    EXPECT_EQ(c.wait(30s), 0);
    std::lock_guard lock(mu);
    ASSERT_EQ(at.size(), 2u);
    EXPECT_GE(at[1] - at[0], shortened(900ms));
  }
}

// A client that stops reading for longer than the host's silence bound: the
// time the bridge waits on its output is not the host's silence, for the
// call whose events fill the output nor for the one beside it, and every
// line reaches the client once it reads again.
TEST(HostileHost, ClientThatStopsReadingLosesNothing) {
  TempDir home;
  std::string big(16 * 1024, 'p');
  auto event = [&](const std::string& id, int k) {
    return R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":")" + id +
           R"(","progress":)" + std::to_string(k) + R"(,"message":")" + big + "\"}}";
  };
  auto reply = [](const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})"; };
  TestHost host([&](const RecordedRequest& r) {
    std::string id = has(r.body, "\"id\":1") ? "1" : "2";
    std::string events;
    for (int k = 0; k < 17; ++k) events += "data: " + event(id, k) + "\n\n";
    Reply a;
    a.then("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" + events);
    a.then("data: " + reply(id) + "\n\n", shortened(2s));
    a.close = true;
    return a;
  });
  Child c(kShortenedBin, {"mcp"}, withShortenedTimes(envFor(host.port(), home.path())));
  c.write(kCall + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"x"}})" "\n");
  // Past the 30 s silence bound, both shortened alike.
  std::this_thread::sleep_for(shortened(35s));
  std::vector<std::string> got, want;
  for (std::string id : {"1", "2"}) {
    for (int k = 0; k < 17; ++k) want.push_back(event(id, k));
    want.push_back(reply(id));
  }
  for (size_t i = 0; i < want.size(); ++i) {
    auto line = c.readLine(30s);
    ASSERT_TRUE(line) << i;
    got.push_back(*line);
  }
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(got == want);
  c.closeStdin();
  EXPECT_EQ(c.wait(30s), 0);
  EXPECT_FALSE(has(c.stderrText(), "deadline exceeded")) << c.stderrText();
}

// Framing that never ends fails the call that met it, with what was too
// long, once the bound is read: the bridge, its address space capped far
// below what holding it would take, answers the next call. An event stream
// whose Content-Length is over the body limit is relayed like a chunked one.
TEST(HostileHost, FramingAndLengthsThePeerChoosesAreBounded) {
  TempDir home;
  const std::string mib(1 << 20, 'x');
  const std::string reply1 = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  struct Case {
    const char* name;
    std::string head;    // the first call's answer starts so
    std::string repeat;  // and goes on so, for ever, unless empty
    std::string want;    // the first call's line
  };
  auto endless = [](const std::string& type, const std::string& start) {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: " + type + "\r\n\r\n" + start;
  };
  // A comment the bridge skips makes it large without anything to hold.
  const std::string tail = "\ndata: " + reply1 + "\n\n";
  const size_t hugeLength = 1 + (size_t{100} << 20) + 1 + tail.size();
  std::string huge = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                     std::to_string(hugeLength) + "\r\n\r\n:";
  huge.append((size_t{100} << 20) + 1, 'c').append(tail);
  const Case cases[] = {
      {"an endless chunk extension, in an answer held whole", endless("application/json", "1;e="), mib,
       "chunk size line exceeds 65536 byte limit"},
      {"an endless trailer field, in a live stream", endless("text/event-stream", "0\r\nX-T: "), mib,
       "chunk trailer exceeds 65536 byte limit"},
      {"an event stream of over 100 MiB with its length", std::move(huge), "", reply1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost host([&](const RecordedRequest& r) {
      if (has(r.body, "\"id\":2")) return Answer(200, R"({"jsonrpc":"2.0","id":2,"result":{}})");
      Reply a;
      a.then(c.head).repeat = c.repeat;
      return a;
    });
    auto cmd = WithAddressSpaceLimit(KALVORN_BIN, {"mcp"}, 128 * 1024);
    Child ch(cmd.program, cmd.args, envFor(host.port(), home.path()));
    ch.write(kCall + "\n");
    auto first = ch.readLine(60s);
    ASSERT_TRUE(first) << ch.stderrText();
    if (c.want.starts_with("{")) {
      EXPECT_EQ(*first, c.want);
    } else {
      EXPECT_EQ(*first, errorLine("1", "Kalvorn app unreachable: POST http://127.0.0.1:" + std::to_string(host.port()) +
                                           "/mcp: read response: " + c.want));
    }
    ch.write(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"x"}})" "\n");
    auto second = ch.readLine(60s);
    ASSERT_TRUE(second) << ch.stderrText();
    EXPECT_EQ(*second, R"({"jsonrpc":"2.0","id":2,"result":{}})");
    ch.closeStdin();
    EXPECT_EQ(ch.wait(30s), 0) << ch.stderrText();
  }
}

// Only a body that is truly the request's JSON-RPC error goes to the client
// in place of the bridge's own.
TEST(HostileHost, OnlyATrueErrorBodyIsRelayed) {
  struct Case {
    int status;
    std::string body;  // @ stands for the request's id
    bool relayed;
  };
  const Case cases[] = {
      {400, R"({"jsonrpc":"2.0","id":@,"error":{"code":-32602,"message":"bad"}})", true},
      {500, R"({"jsonrpc":"2.0","id":@,"error":{"code":1,"message":"","data":[1]}})", true},
      {400, R"({"id":@,"error":null,"result":{"granted":true}})", false},
      {400, R"({"id":@,"error":{"code":1,"message":"m"},"result":{}})", false},
      {403, R"({"id":@,"error":"denied"})", false},
      {400, R"({"ID":@,"error":{"code":1,"message":"m"}})", false},
      {400, R"({"id":@,"id":@,"error":{"code":1,"message":"m"}})", false},
      {400, R"({"id":@,"error":{"code":1.5,"message":"m"}})", false},
      {400, R"({"id":@,"error":{"code":"1","message":"m"}})", false},
      {400, R"({"id":@,"error":{"code":1,"message":7}})", false},
      {400, R"({"id":@,"error":{"code":1}})", false},
      {400, R"({"id":@,"error":{"message":"m"}})", false},
      {400, R"({"id":@,"error":{"code":1,"message":"m","code":2}})", false},
      {400, R"({"id":"@","error":{"code":1,"message":"m"}})", false},
      {400, R"({"id":@,"method":"x","error":{"code":1,"message":"m"}})", false},
      {400, R"([{"id":@,"error":{"code":1,"message":"m"}}])", false},
  };
  const int n = static_cast<int>(std::size(cases));
  TestHost host([&](const RecordedRequest& r) {
    std::smatch m;
    if (!std::regex_search(r.body, m, std::regex(R"("id":(\d+))"))) return Answer(500, "");
    int i = std::stoi(m[1].str());
    const Case& k = cases[i];
    return Answer(k.status, std::regex_replace(k.body, std::regex("@"), std::to_string(i)));
  });
  TempDir home;
  Child c(KALVORN_BIN, {"mcp"}, envFor(host.port(), home.path()));
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(cases[i].body);
    c.write(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/call","params":{"name":"x"}})" "\n");
    auto line = c.readLine(30s);
    ASSERT_TRUE(line);
    std::string id = std::to_string(i);
    if (cases[i].relayed) {
      EXPECT_EQ(*line, std::regex_replace(cases[i].body, std::regex("@"), id));
    } else {
      EXPECT_EQ(*line, errorLine(id, "Kalvorn /mcp returned " + std::to_string(cases[i].status)));
    }
  }
  c.closeStdin();
  EXPECT_EQ(c.wait(30s), 0);
}

// Ids the bridge could only send back in another form are not used: a
// session id makes no session (said once), an event id is no id.
TEST(HostileHost, IdsThatCannotGoBackAsTheyCameAreNotUsed) {
  for (std::string sid : {std::string("s\xC3\xA9ssion"), std::string("=?base64?czE=?=")}) {
    SCOPED_TRACE(sid);
    TestHost host([&](const RecordedRequest& r) {
      if (has(r.body, "\"initialize\""))
        return Answer(200, R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18"}})", "application/json",
                      "Mcp-Session-Id: " + sid + "\r\n");
      if (r.method == "GET") return Answer(405, "");
      return Answer(200, R"({"jsonrpc":"2.0","id":2,"result":{}})");
    });
    TempDir home;
    Child c(KALVORN_BIN, {"mcp"}, envFor(host.port(), home.path()));
    for (int i = 0; i < 2; ++i) {
      c.write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})" "\n");
      ASSERT_TRUE(c.readLine(30s));
    }
    c.write(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n");
    ASSERT_TRUE(c.readLine(30s));
    c.closeStdin();
    EXPECT_EQ(c.wait(30s), 0);
    for (const auto& r : host.requests()) {
      EXPECT_EQ(r.headerCount("Mcp-Session-Id"), 0) << r.body;
      EXPECT_NE(r.method, "DELETE");
    }
    EXPECT_EQ(count(c.stderrText(), "going on without a session"), 1u) << c.stderrText();
  }
  {
    SCOPED_TRACE("an event id outside visible ASCII");
    TestHost host([&](const RecordedRequest&) { return stream("id: \xC3\xA9\ndata: " + progress(0) + "\n\n"); });
    TempDir home;
    Child c(KALVORN_BIN, {"mcp"}, envFor(host.port(), home.path()));
    c.write(kCall + "\n");
    auto first = c.readLine(30s);
    auto second = c.readLine(30s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, progress(0));
    EXPECT_EQ(*second, errorLine("1", "Kalvorn /mcp returned 200 without a reply"));
    c.closeStdin();
    EXPECT_EQ(c.wait(30s), 0);
    EXPECT_EQ(gets(host), 0u);
  }
}

#if defined(__linux__)
// What the bridge holds stays near what it must: answers waiting for a slow
// host pause reading, tiny queued lines are counted at their real cost, and
// a huge line it never relays is not kept.
TEST(HostileHost, MemoryStaysNearWhatMustBeHeld) {
  TempDir home;
  {
    SCOPED_TRACE("the client's answers, held by the host");
    std::atomic<bool> hold{true};
    std::atomic<int> answers{0};
    TestHost host([&](const RecordedRequest&) {
      while (hold) std::this_thread::sleep_for(10ms);
      ++answers;
      return Answer(202, "");
    });
    Child c(KALVORN_BIN, {"mcp"}, envFor(host.port(), home.path()));
    long base = ProcStatusKiB(c.pid(), "VmRSS");
    const int n = 100;
    std::string payload(1 << 20, 'a');
    std::thread writer([&] {
      for (int i = 0; i < n; ++i)
        c.write(R"({"jsonrpc":"2.0","id":"h)" + std::to_string(i) + R"(","result":{"v":")" + payload + "\"}}\n");
    });
    // Sixteen are posted and held; more wait; reading pauses.
    EXPECT_TRUE(eventually([&] { return host.requests().size() >= 16; }));
    std::this_thread::sleep_for(2s);
    long grew = growthKiB(c.pid(), base);
    hold = false;
    writer.join();
    c.closeStdin();
    EXPECT_EQ(c.wait(60s), 0);
    EXPECT_EQ(answers.load(), n);
    if (grew >= 0) EXPECT_LT(grew, 64 * 1024) << "peak grew by " << grew << " KiB with " << n << " MiB offered";
  }
  {
    SCOPED_TRACE("tiny requests queued behind a host that never answers");
    TestHost host([](const RecordedRequest&) {
      Reply r;
      r.hang = true;
      return r;
    });
    Child c(KALVORN_BIN, {"mcp"}, envFor(host.port(), home.path()));
    long base = ProcStatusKiB(c.pid(), "VmRSS");
    std::atomic<size_t> written{0};
    std::thread writer([&] {
      std::string batch;
      for (int i = 0; i < 1000; ++i) batch += R"({"id":1,"method":"m"})" "\n";
      for (int b = 0; b < 200 && c.write(batch); ++b) written += 1000;
    });
    EXPECT_TRUE(eventually([&] { return host.requests().size() >= 32; }));
    // Reading pauses long before the 200,000 lines are in.
    std::this_thread::sleep_for(3s);
    long grew = growthKiB(c.pid(), base);
    EXPECT_LT(written.load(), 200000u);
    kill(c.pid(), SIGKILL);
    writer.join();
    if (grew >= 0) EXPECT_LT(grew, 32 * 1024) << "peak grew by " << grew << " KiB";
  }
  {
    SCOPED_TRACE("a 48 MiB comment line before the reply");
    TestHost host([](const RecordedRequest&) {
      return stream(":" + std::string(48 << 20, 'c') + "\nevent: " + std::string(8 << 20, 'e') +
                    "\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n");
    });
    Child c(KALVORN_BIN, {"mcp"}, envFor(host.port(), home.path()));
    long base = ProcStatusKiB(c.pid(), "VmRSS");
    c.write(kCall + "\n");
    auto reply = c.readLine(60s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, R"({"jsonrpc":"2.0","id":1,"result":{}})");
    long grew = growthKiB(c.pid(), base);
    c.closeStdin();
    EXPECT_EQ(c.wait(30s), 0);
    if (grew >= 0) EXPECT_LT(grew, 16 * 1024) << "peak grew by " << grew << " KiB";
  }
}
#endif
