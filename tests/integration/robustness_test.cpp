// Hostile hosts, a long session with injected faults, and the token never
// leaking on any failure path.

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/process.h"
#include "support/test_host.h"

namespace fs = std::filesystem;
using namespace kalvorn::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string idOf(const std::string& body) {
  size_t at = body.find("\"id\":");
  if (at == std::string::npos) return "";
  size_t end = body.find_first_of(",}", at);
  return body.substr(at + 5, end - at - 5);
}

}  // namespace

TEST(Faults, BridgeRecoversFromBrokenExchanges) {
  TestHost host([](const RecordedRequest& r) {
    std::string id = idOf(r.body);
    Reply rep;
    if (id == "1") rep.then("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"partial\":").close = true;
    else if (id == "2") rep.then("HTTP/1.1 2xx Broken\r\n\r\n").close = true;
    else if (id == "3") rep.then("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nBad Header Line\r\n\r\n{}").close = true;
    else rep = Answer(200, "{\"id\":" + id + "}");
    return rep;
  });
  Child c(KALVORN_BIN, {"mcp"},
          {{"HOME", "/nonexistent"}, {"KALVORN_API_PORT", std::to_string(host.port())}, {"KALVORN_API_TOKEN", "t"}});
  for (int id = 1; id <= 3; ++id) {
    c.write("{\"id\":" + std::to_string(id) + "}\n");
    auto line = c.readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"error\":{\"code\":-32000,"
                          "\"message\":\"Kalvorn app unreachable: POST http://127.0.0.1:",
                          0),
              0u)
        << *line;
    // The next message goes through on a fresh connection, sent once.
    c.write("{\"id\":9" + std::to_string(id) + "}\n");
    EXPECT_EQ(c.readLine(), "{\"id\":9" + std::to_string(id) + "}");
  }
  host.closeIdleConnections();
  std::this_thread::sleep_for(50ms);
  c.write("{\"id\":100}\n");
  EXPECT_EQ(c.readLine(), "{\"id\":100}");
  c.closeStdin();
  EXPECT_EQ(c.wait(), 0);
  EXPECT_EQ(host.requests().size(), 7u);
}

TEST(Faults, SoakWithRandomFaults) {
  // Each message's fate is a function of its id, so the test knows what the
  // bridge must answer, in order, and how often the host may see it.
  enum Fault { Ok, Events, CloseAfter, MidBody, Garbage, Empty, Status500, kFaults };
  auto fateOf = [](int id) { return static_cast<Fault>((id * 2654435761u >> 7) % kFaults); };
  TestHost host([&](const RecordedRequest& r) {
    int id = std::stoi(idOf(r.body));
    Reply rep;
    switch (fateOf(id)) {
      case Ok: return Answer(200, "{\"id\":" + std::to_string(id) + "}");
      case Events:
        return ChunkedAnswer(200, {"data: {\"progress\":" + std::to_string(id) + "}\n\n", "data: {\"id\":" + std::to_string(id) + ",\"result\":{}}\n\n"},
                             "text/event-stream");
      case CloseAfter:  // a host that announces the close; silent idle closes come from closeIdleConnections
        rep = Answer(200, "{\"id\":" + std::to_string(id) + "}", "application/json", "Connection: close\r\n");
        rep.close = true;
        return rep;
      case MidBody:
        rep.then("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{").close = true;
        return rep;
      case Garbage:
        rep.then("NOT HTTP\r\n\r\n").close = true;
        return rep;
      case Empty: return Answer(202, "", "");
      default: return Answer(500, "boom", "text/plain");
    }
  });
  Child c(KALVORN_BIN, {"mcp"},
          {{"HOME", "/nonexistent"}, {"KALVORN_API_PORT", std::to_string(host.port())}, {"KALVORN_API_TOKEN", "t"}});
  const int n = 5000;
  long rssEarly = 0;
  for (int id = 1; id <= n; ++id) {
    // Only once the previous answer is out, so the bridge is really idle.
    if (id % 250 == 0 && fateOf(id - 1) != Empty) host.closeIdleConnections();
    ASSERT_TRUE(c.write("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"m\"}\n"));
    std::string sid = std::to_string(id);
    std::vector<std::string> want;
    switch (fateOf(id)) {
      case Ok:
      case CloseAfter: want = {"{\"id\":" + sid + "}"}; break;
      case Events: want = {"{\"progress\":" + sid + "}", "{\"id\":" + sid + ",\"result\":{}}"}; break;
      case Empty:  // a request answered with nothing is still answered
        want = {"{\"jsonrpc\":\"2.0\",\"id\":" + sid + ",\"error\":{\"code\":-32000,\"message\":\"Kalvorn /mcp returned 202 without a reply\"}}"};
        break;
      case Status500:
        want = {"{\"jsonrpc\":\"2.0\",\"id\":" + sid + ",\"error\":{\"code\":-32000,\"message\":\"Kalvorn /mcp returned 500\"}}"};
        break;
      default: want = {"ERROR " + sid};
    }
    for (const auto& w : want) {
      auto line = c.readLine();
      ASSERT_TRUE(line) << "no reply for " << sid;
      if (w.rfind("ERROR ", 0) == 0) {
        ASSERT_EQ(line->rfind("{\"jsonrpc\":\"2.0\",\"id\":" + sid + ",\"error\":{\"code\":-32000,\"message\":\"Kalvorn app unreachable: ", 0), 0u) << *line;
      } else {
        ASSERT_EQ(*line, w);
      }
    }
    if (id == 1000) rssEarly = ProcStatusKiB(c.pid(), "VmRSS");
  }
  long rssLate = ProcStatusKiB(c.pid(), "VmRSS");
  c.closeStdin();
  EXPECT_EQ(c.wait(), 0);
  // Each message reached the host exactly once: no retries on our own.
  auto reqs = host.requests();
  ASSERT_EQ(reqs.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(idOf(reqs[i].body), std::to_string(i + 1));
#if !defined(__SANITIZE_ADDRESS__) && defined(__linux__)
  // AddressSanitizer holds freed memory in quarantine, so only a plain build
  // says anything here; /proc is Linux only.
  EXPECT_LT(rssLate - rssEarly, 1024) << "resident memory grew from " << rssEarly << " KiB to " << rssLate << " KiB";
#else
  (void)rssEarly;
  (void)rssLate;
#endif
}

TEST(Faults, SoakWithCancelsListensAndAnswers) {
  // Requests meet faults, slow streams the host keeps open, cancels of what
  // is under way, queued, finished or unknown, listen streams and their
  // cancels, and the client's answers to the host, all written at once.
  enum Fate { Ok, Events, SlowOpen, MidBody, Status500, Empty, kFates };
  auto fateOf = [](int id) { return static_cast<Fate>((id * 2654435761u >> 9) % kFates); };
  auto has = [](const std::string& s, const char* part) { return s.find(part) != std::string::npos; };
  auto streamHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto chunk = [](const std::string& json) {
    std::string ev = "data: " + json + "\n\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", ev.size());
    return size + ev + "\r\n";
  };
  // Where order is kept: the host's answer to the initialize and to each
  // notification the client sends in its turn ("seq" is its place in the
  // input) goes out before anything later arrives.
  std::mutex mu;
  std::map<int, Clock::time_point> arrived, answered;
  auto seqOf = [&](const std::string& body) {
    if (has(body, "\"initialize\"")) return 0;
    size_t at = body.find("\"seq\":");
    if (at != std::string::npos) return std::stoi(body.substr(at + 6));
    return has(body, "\"method\":\"m\"") ? std::stoi(idOf(body)) : -1;
  };
  TestHost host([&](const RecordedRequest& r) {
    int seq = seqOf(r.body);
    if (seq >= 0) {
      std::lock_guard lock(mu);
      arrived[seq] = Clock::now();
    }
    if (seq == 0 || has(r.body, "\"seq\":")) {
      std::lock_guard lock(mu);
      answered[seq] = Clock::now();
      return seq == 0 ? Answer(200, R"({"jsonrpc":"2.0","id":"init","result":{}})") : Answer(202, "", "");
    }
    Reply rep;
    if (has(r.body, "subscriptions/listen")) {
      rep.then(streamHead).then(chunk(R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged"})"));
      rep.repeat = "e\r\n: keep-alive\n\n\r\n";
      rep.repeatGap = 50ms;
      return rep;
    }
    if (!has(r.body, "\"method\":\"m\"")) return Answer(202, "", "");
    std::string id = idOf(r.body);
    std::string reply = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})";
    std::string progress = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":)" + id + "}}";
    switch (fateOf(std::stoi(id))) {
      case Ok: return Answer(200, reply);
      case Events: return ChunkedAnswer(200, {"data: " + progress + "\n\n", "data: " + reply + "\n\n"}, "text/event-stream");
      case SlowOpen:
        rep.then(streamHead).then(chunk(progress)).then(chunk(reply), 30ms);
        rep.repeat = "e\r\n: keep-alive\n\n\r\n";
        rep.repeatGap = 50ms;
        return rep;
      case MidBody:
        rep.then(streamHead).then(chunk(progress)).then("9\r\ndata", 5ms).close = true;
        return rep;
      case Status500: return Answer(500, "boom", "text/plain");
      default: return Answer(202, "", "");
    }
  });
  std::mt19937 rng(20261216);
  std::set<std::string> cancelled;  // ids the client cancelled, requests and listens
  std::vector<std::string> requests, listens;
  std::vector<int> notes;  // the seq of each notification sent in its turn
  std::string input = R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{}})" "\n";
  const int n = 600;
  for (int i = 1; i <= n; ++i) {
    unsigned pick = rng() % 100;
    std::string id = std::to_string(i);
    if (pick >= 97) {
      input += R"({"jsonrpc":"2.0","method":"notifications/note","params":{"seq":)" + id + "}}\n";
      notes.push_back(i);
    } else if (pick < 70 || requests.empty()) {
      input += R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"m"})" "\n";
      requests.push_back(id);
    } else if (pick < 82) {
      // A recent request (under way, queued or done) or one never sent.
      std::string target = rng() % 4 == 0 ? "12345" + id : requests[requests.size() - 1 - rng() % std::min<size_t>(3, requests.size())];
      input += R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + target + "}}\n";
      cancelled.insert(target);
    } else if (pick < 88) {
      std::string lid = "\"L" + id + "\"";
      input += R"({"jsonrpc":"2.0","id":)" + lid + R"(,"method":"subscriptions/listen","params":{}})" "\n";
      listens.push_back(lid);
    } else if (pick < 94 && !listens.empty()) {
      std::string target = listens[rng() % listens.size()];
      input += R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + target + "}}\n";
      cancelled.insert(target);
    } else {
      input += R"({"jsonrpc":"2.0","id":"s)" + id + R"(","result":{}})" "\n";
    }
  }
  RunOptions o;
  o.args = {"mcp"};
  o.env = {{"HOME", "/nonexistent"}, {"KALVORN_API_PORT", std::to_string(host.port())}, {"KALVORN_API_TOKEN", "t"}};
  o.stdinData = input;
  // Well under a second as a rule, a few seconds under valgrind: a bridge
  // still running after this is held by something that never ends.
  o.timeout = 60s;
  auto r = kalvorn::test::Run(KALVORN_BIN, o);
  ASSERT_FALSE(r.timedOut) << "the bridge had not ended 60 s after it started, with " << Lines(r.out).size()
                           << " lines out; its log:\n" << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  // Final lines per id: exactly one for every request the client did not
  // cancel, at most one for one it did; whole lines, never mixed.
  std::map<std::string, int> finals;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t nl = r.out.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "a line without its line feed";
    std::string line = r.out.substr(start, nl - start);
    start = nl + 1;
    ASSERT_TRUE(line.starts_with("{\"jsonrpc\":\"2.0\",") && line.ends_with("}")) << line;
    if (has(line, "\"method\"")) continue;
    std::string id = idOf(line);
    ASSERT_FALSE(id.empty()) << line;
    ++finals[id];
  }
  for (const auto& id : requests) {
    if (cancelled.count(id)) EXPECT_LE(finals[id], 1) << id;
    else EXPECT_EQ(finals[id], 1) << id;
  }
  for (const auto& id : listens) EXPECT_LE(finals[id], 1) << id;
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(answered.size(), notes.size() + 1);
    for (const auto& [seq, when] : arrived) {
      // Nothing arrived after the initialize, or after a notification before it, until it was answered.
      if (seq > 0) EXPECT_GT(when, answered[0]) << seq;
      for (int note : notes)
        if (seq > note) EXPECT_GT(when, answered[note]) << seq << " passed notification " << note;
    }
  }
  // The host never saw a request after the cancel that named it.
  auto reqs = host.requests();
  std::set<std::string> seenCancel;
  for (const auto& q : reqs) {
    if (has(q.body, "notifications/cancelled")) {
      size_t at = q.body.find("\"requestId\":");
      seenCancel.insert(q.body.substr(at + 12, q.body.find('}', at) - at - 12));
    } else if (has(q.body, "\"method\":\"m\"")) {
      EXPECT_EQ(seenCancel.count(idOf(q.body)), 0u) << q.body;
    }
  }
}

TEST(Secrets, TokenNeverShownInFull) {
  const std::string token = "SECRET-7f3a9c2e1d5b-TOKEN";
  TempDir home;
  auto writeFile = [&](const std::string& content, unsigned mode) { WriteRuntimeFile(home.path(), content, mode); };
  TestHost unauthorized([&](auto&) { return Answer(401, "no", "text/plain"); });
  TestHost failing([&](auto&) { return Answer(500, "no", "text/plain"); });
  Reply huge;
  huge.then("HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\n");
  TestHost oversize([&](auto&) { return huge; });
  const std::string fileDoc = R"({"port":1,"token":")" + token + R"("})";

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string fileContent;
    unsigned mode = 0600;
  };
  auto env = [&](uint16_t port, const std::string& tok) {
    return std::map<std::string, std::string>{
        {"HOME", home.path()}, {"KALVORN_API_PORT", std::to_string(port)}, {"KALVORN_API_TOKEN", tok}};
  };
  std::vector<Case> cases;
  for (const auto& sub : std::vector<std::vector<std::string>>{{"debug-runtime"}, {"mcp"}, {"hook", "--agent", "a"}}) {
    cases.push_back({sub[0] + " env 401", sub, env(unauthorized.port(), token), ""});
    cases.push_back({sub[0] + " env 500", sub, env(failing.port(), token), ""});
    cases.push_back({sub[0] + " env oversize", sub, env(oversize.port(), token), ""});
    cases.push_back({sub[0] + " env refused", sub, env(1, token), ""});
    cases.push_back({sub[0] + " env bad port", sub, env(0, token), ""});
    cases.push_back({sub[0] + " token with line break", sub, env(failing.port(), token + "\r\nX: y"), ""});
    cases.push_back({sub[0] + " partial", sub, {{"HOME", home.path()}, {"KALVORN_API_TOKEN", token}}, ""});
    cases.push_back({sub[0] + " file ok", sub, {{"HOME", home.path()}}, fileDoc});
    cases.push_back({sub[0] + " file 0644", sub, {{"HOME", home.path()}}, fileDoc, 0644});
    cases.push_back({sub[0] + " file bad port", sub, {{"HOME", home.path()}},
                     R"({"port":"x","token":")" + token + R"("})"});
    cases.push_back({sub[0] + " file 70000", sub, {{"HOME", home.path()}},
                     R"({"port":70000,"token":")" + token + R"("})"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(home.path() + "/.kalvorn", ec);
    if (!c.fileContent.empty()) writeFile(c.fileContent, c.mode);
    RunOptions o;
    o.args = c.args;
    o.env = c.env;
    o.stdinData = c.args[0] == "mcp" ? "{\"id\":1,\"token\":\"x\"}\n" : "{}";
    auto r = kalvorn::test::Run(KALVORN_BIN, o);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.out.find(token), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(token), std::string::npos) << r.err;
    if (c.args[0] == "debug-runtime" && (c.name.ends_with("env 401") || c.name.ends_with("file ok")))
      EXPECT_NE(r.out.find("SECR...OKEN"), std::string::npos) << r.out;
  }
}
