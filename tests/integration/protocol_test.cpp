// What each POST carries beyond the line itself, and the host's own errors.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child.h"
#include "support/process.h"
#include "support/test_host.h"
#include "support/text.h"

using namespace kalvorn::test;
using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

namespace {

// Runs the bridge over input that is fixed beforehand and returns its exit status, output and log
// together. A test that must read a reply before it writes the next message uses Child instead.
RunResult bridge(uint16_t port, const std::string& home, const std::string& input) {
  RunOptions o;
  o.args = {"mcp"};
  o.env = {{"HOME", home}, {"KALVORN_API_PORT", std::to_string(port)}, {"KALVORN_API_TOKEN", "t"}};
  o.stdinData = input;
  return kalvorn::test::Run(KALVORN_BIN, o);
}

// An event stream that stays open after `events`, as a host's long-lived stream does.
Reply openStream(const std::string& events) {
  Reply r = CloseDelimitedAnswer(200, events, "text/event-stream");
  // With close cleared the host leaves the connection up after the events, so the bridge sees a
  // body that has not ended and has no cause to reconnect.
  r.close = false;
  return r;
}

}  // namespace

// Sends one message of each kind and then checks the headers of each POST as the host recorded
// them. The lines that come back are only counted, which is why the host may answer id 0 to
// requests with other ids.
TEST(Protocol, RequestHeadersFollowEachMessageAndTheNegotiatedVersion) {
  TempDir home;
  TestHost host([](const RecordedRequest& r) {
    // The quotes are part of the match: they keep notifications/initialized from being taken for
    // the initialize request.
    if (has(r.body, "\"initialize\""))
      return Answer(200, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{}}})");
    // A method without an id is a notification, so it gets a bare 202. The client's answer "s1"
    // has an id but no method, and the next test catches it by its result.
    if (has(r.body, "\"method\"") && !has(r.body, "\"id\"")) return Answer(202, "", "");
    if (has(r.body, "\"result\"")) return Answer(202, "", "");
    return Answer(200, R"({"jsonrpc":"2.0","id":0,"result":{}})");
  });
  Child b(KALVORN_BIN, {"mcp"},
          {{"HOME", home.path()}, {"KALVORN_API_PORT", std::to_string(host.port())}, {"KALVORN_API_TOKEN", "t"}});
  b.write(R"({"jsonrpc":"2.0","id":0,"method":"ping"})" "\n"
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n"
          R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"héllo","arguments":{}}})" "\n"
          R"({"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":"devhost://readme"}})" "\n"
          R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})" "\n");
  // Six messages went in but only five are requests, ids 0 to 4; the notification gets no line.
  // Having read all five, the test knows that the initialize was answered and the version is
  // settled.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(b.readLine());
  // Posted at once when it comes, so only once the version is known.
  b.write(R"({"jsonrpc":"2.0","id":"s1","result":{}})" "\n");
  b.closeStdin();
  EXPECT_EQ(b.wait(), 0) << b.stderrText();
  auto reqs = WithoutProbe(host.requests());
  // The six messages of the first write and the client's answer, each posted once.
  ASSERT_EQ(reqs.size(), 7u);
  struct Want {
    const char *version, *method, *name;  // "" when absent
  };
  // The rows run in the same order as bodies below. A tool call is named by params.name and a
  // resource read by params.uri. The é in "héllo" is not ASCII, so that name travels as base64 of
  // its UTF-8 bytes, while the plain URI goes as it is. The version in the last request's own
  // _meta wins over the negotiated one, for that request only: the answer "s1" is back to
  // 2025-06-18.
  const Want want[] = {
      {"", "ping", ""},  // before initialize there is no version to send
      {"", "initialize", ""},
      {"2025-06-18", "notifications/initialized", ""},
      {"2025-06-18", "tools/call", "=?base64?aMOpbGxv?="},
      {"2025-06-18", "resources/read", "devhost://readme"},
      {"2026-07-28", "tools/list", ""},
      {"2025-06-18", "", ""},  // the client's answer has no method
  };
  // The response is posted beside the queue; find each by its body.
  const char* bodies[] = {"\"ping\"", "\"initialize\"", "notifications/initialized", "tools/call", "resources/read",
                          "tools/list", "\"s1\""};
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(bodies[i]);
    const RecordedRequest* q = nullptr;
    for (const auto& x : reqs)
      if (has(x.body, bodies[i])) q = &x;
    // Stops here if no body matched, since the checks below go through the pointer.
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->header("MCP-Protocol-Version"), want[i].version);
    EXPECT_EQ(q->header("Mcp-Method"), want[i].method);
    EXPECT_EQ(q->header("Mcp-Name"), want[i].name);
    // header() gives "" for an absent header too, so only the count shows that no empty Mcp-Method
    // was sent. The first character of an empty string is the terminating zero, which selects 0
    // here.
    EXPECT_EQ(q->headerCount("Mcp-Method"), *want[i].method ? 1 : 0);
  }
}

// An error body the host sends with a 4xx status reaches the client unchanged if its id is that of
// the request. Otherwise the bridge writes its own error, with the request's id and the HTTP
// status.
TEST(Protocol, TheHostsOwnErrorForTheRequestIsRelayed) {
  TempDir home;
  const std::string mismatch =
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32020,"message":"Header mismatch: Mcp-Name header value 'a' does not match body value 'b'"}})";
  const std::string unsupported =
      R"({"jsonrpc":"2.0","id":"v","error":{"code":-32000,"message":"Unsupported protocol version","data":{"supported":["2026-07-28"],"requested":"1999-01-01"}}})";
  // Judged whole however long it is: its data is the host's to give.
  const std::string huge = R"({"jsonrpc":"2.0","id":5,"error":{"code":1,"message":")" + std::string(70000, 'x') + "\"}}";
  TestHost host([&](const RecordedRequest& r) {
    if (has(r.body, "\"mismatch\"")) return Answer(400, mismatch);
    if (has(r.body, "\"unsupported\"")) return Answer(400, unsupported);
    // Well formed, but for id 99 while the request has id 3. Passed on, it would leave request 3
    // without an answer, so the bridge's own error is expected.
    if (has(r.body, "\"other\"")) return Answer(400, R"({"jsonrpc":"2.0","id":99,"error":{"code":1,"message":"m"}})");
    // With no id at all the client could not match this error to request 4, so it is replaced as
    // well.
    if (has(r.body, "\"noid\"")) return Answer(400, R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"bad"}})");
    if (has(r.body, "\"huge\"")) return Answer(400, huge);
    // Serves both the request "gone" and the notification of that name. The id 6 fits the request,
    // whose error is relayed; the notification must give no output line.
    return Answer(404, R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"Method not found"}})");
  });
  auto r = bridge(host.port(), home.path(),
                  R"({"jsonrpc":"2.0","id":1,"method":"mismatch"})" "\n"
                  R"({"jsonrpc":"2.0","id":"v","method":"unsupported"})" "\n"
                  R"({"jsonrpc":"2.0","id":3,"method":"other"})" "\n"
                  R"({"jsonrpc":"2.0","id":4,"method":"noid"})" "\n"
                  R"({"jsonrpc":"2.0","id":5,"method":"huge"})" "\n"
                  R"({"jsonrpc":"2.0","id":6,"method":"gone"})" "\n"
                  R"({"jsonrpc":"2.0","method":"notifications/gone"})" "\n");
  EXPECT_EQ(r.status, 0);
  // Side by side: one line for each request, in any order.
  EXPECT_THAT(Lines(r.out),
              UnorderedElementsAre(mismatch, unsupported,
                                   R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"Kalvorn /mcp returned 400"}})",
                                   R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"Kalvorn /mcp returned 400"}})",
                                   huge,
                                   R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"Method not found"}})"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\n"));
  // Each failed answer is still logged, the notification's too.
  size_t logged = 0;
  // The prefix stops at "40" so that it counts both statuses: five answers with 400 and two with
  // 404 make seven. Stepping at past the start of each match keeps find from returning the same
  // one again.
  for (size_t at = 0; (at = r.err.find("[kalvorn mcp] upstream 40", at)) != std::string::npos; ++at) ++logged;
  EXPECT_EQ(logged, 7u) << r.err;
}

// The host forgets its session between two pings. The bridge must repeat the initialize and the
// initialized notification by itself, send the refused ping again, and let the client see nothing
// but the ping's result.
TEST(Protocol, ALostSessionIsSetUpAgainUnseenAndEndedAtTheEnd) {
  TempDir home;
  // Guards sessions and live, which the host's handler uses while the test body clears live. Both
  // sides must hold it.
  std::mutex mu;
  int sessions = 0;
  std::string live;  // the session the host knows; empty once it forgot
  TestHost host([&](const RecordedRequest& r) {
    std::lock_guard lock(mu);
    if (r.method == "DELETE") return Answer(200, "", "");
    if (has(r.body, "\"initialize\"")) {
      // Each initialize opens a new session, so the first is s-1 and the one after the loss is
      // s-2.
      live = "s-" + std::to_string(++sessions);
      return Answer(200, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})", "application/json",
                    "Mcp-Session-Id: " + live + "\r\n");
    }
    // The check for an empty live matters after the loss: a request without the header would
    // compare equal to the empty string and be let through.
    if (r.header("Mcp-Session-Id") != live || live.empty()) return Answer(404, R"({"error":"no such session"})");
    // The GET for the standing stream has an empty body, so it ends up here too and gets a 202
    // rather than a stream.
    if (!has(r.body, "\"id\"")) return Answer(202, "", "");
    std::string id = has(r.body, "\"id\":2") ? "2" : "3";
    // Puts the session's name in the result, so the client's side can tell which session served
    // each ping.
    return Answer(200, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"session":")" + live + "\"}}");
  });
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
  const std::string initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  Child b(KALVORN_BIN, {"mcp"},
          {{"HOME", home.path()}, {"KALVORN_API_PORT", std::to_string(host.port())}, {"KALVORN_API_TOKEN", "t"}});
  b.write(init + "\n" + initialized + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
  EXPECT_TRUE(has(b.readLine().value_or(""), "\"id\":1"));
  EXPECT_EQ(b.readLine(), R"({"jsonrpc":"2.0","id":2,"result":{"session":"s-1"}})");
  {
    std::lock_guard lock(mu);
    // From here on s-1 is refused with a 404, which is what makes the bridge set the session up
    // again.
    live.clear();  // the host restarted
  }
  b.write(R"({"jsonrpc":"2.0","id":3,"method":"ping"})" "\n");
  // One line only, and from s-2: neither the 404 nor the repeated set-up shows.
  EXPECT_EQ(b.readLine(), R"({"jsonrpc":"2.0","id":3,"result":{"session":"s-2"}})");
  b.closeStdin();
  EXPECT_EQ(b.wait(), 0);
  EXPECT_EQ(b.readLine(200ms), std::nullopt);  // the replayed set-up's answers were not written
  // The host may still be reading the new stream's request off its socket.
  auto newStream = [&] {
    auto all = host.requests();
    return std::any_of(all.begin(), all.end(),
                       [](const auto& q) { return q.method == "GET" && q.header("Mcp-Session-Id") == "s-2"; });
  };
  // Polls for at most ten seconds. Running out of time is not reported here; the comparison of the
  // standing streams below then fails for want of s-2.
  for (auto until = std::chrono::steady_clock::now() + 10s; !newStream() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  auto reqs = WithoutProbe(host.requests());
  // Each session's standing stream runs beside the posts, in no set order.
  std::vector<std::string> seen, standing;
  // Each request becomes "method body session", with "-" for an empty body. An initialize carries
  // no session, so its entry ends in a space, as the expected list has it.
  for (const auto& q : reqs)
    (q.method == "GET" ? standing : seen)
        .push_back(q.method + " " + (q.body.empty() ? "-" : q.body) + " " + q.header("Mcp-Session-Id"));
  // A loaded machine may see the first stream opened again before the loss.
  EXPECT_EQ(std::set<std::string>(standing.begin(), standing.end()),
            (std::set<std::string>{"GET - s-1", "GET - s-2"}));
  // The order is exact. The ping with id 3 appears twice, first refused under s-1 and then
  // accepted under s-2, with the whole set-up between. Only s-2 is ended by a DELETE, as the host
  // no longer knows s-1.
  const std::vector<std::string> want = {
      "POST " + init + " ",
      "POST " + initialized + " s-1",
      R"(POST {"jsonrpc":"2.0","id":2,"method":"ping"} s-1)",
      R"(POST {"jsonrpc":"2.0","id":3,"method":"ping"} s-1)",
      "POST " + init + " ",
      "POST " + initialized + " s-2",
      R"(POST {"jsonrpc":"2.0","id":3,"method":"ping"} s-2)",
      "DELETE - s-2",
  };
  EXPECT_EQ(seen, want);
}

// The initialize answer here names no session, so the bridge must neither open a standing stream
// with GET nor send a DELETE at the end.
TEST(Protocol, AHostWithoutSessionsSeesOnlyItsPosts) {
  TempDir home;
  TestHost host([](const RecordedRequest&) { return Answer(200, R"({"jsonrpc":"2.0","id":1,"result":{}})"); });
  auto r = bridge(host.port(), home.path(), R"({"jsonrpc":"2.0","id":1,"method":"initialize"})" "\n");
  EXPECT_EQ(r.status, 0);
  auto reqs = WithoutProbe(host.requests());
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].headerCount("Mcp-Session-Id"), 0);
}

// Once the session is set up, the host's standing stream brings what belongs
// to no request; a 2xx body for a notification is no message for the client.
TEST(Protocol, TheSessionsStandingStreamIsRelayedAndNotificationsGetNoLine) {
  const std::string ask =
      R"({"jsonrpc":"2.0","id":"e1","method":"elicitation/create","params":{"message":"m","requestedSchema":{}}})";
  // Runs once with a host that offers the standing stream and once with one that refuses it by
  // 405.
  for (int getStatus : {200, 405}) {
    SCOPED_TRACE(getStatus);
    TempDir home;
    // Declared before the host, so that these are destroyed after it: its handler holds references
    // to all three.
    std::mutex mu;
    std::condition_variable answered;
    bool gotAnswer = false;
    TestHost host([&](const RecordedRequest& r) {
      if (r.method == "DELETE") return Answer(200, "", "");
      if (r.method == "GET") {
        if (getStatus != 200) return Answer(getStatus, "", "");
        // The line starting with a colon is a comment in an event stream and must not reach the
        // client; only the data of the event after it does.
        return openStream(": open\n\ndata: " + ask + "\n\n");
      }
      if (has(r.body, "\"initialize\""))
        return Answer(200, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25"}})",
                      "application/json", "Mcp-Session-Id: s\r\n");
      if (has(r.body, "\"e1\"")) {
        std::lock_guard lock(mu);
        gotAnswer = true;
        answered.notify_all();
        return Answer(202, "", "");
      }
      return Answer(200, R"({"jsonrpc":"2.0","result":{}})");  // sloppy: a body for a notification
    });
    Child b(KALVORN_BIN, {"mcp"},
            {{"HOME", home.path()}, {"KALVORN_API_PORT", std::to_string(host.port())}, {"KALVORN_API_TOKEN", "t"}});
    b.write(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})" "\n"
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
    EXPECT_TRUE(has(b.readLine().value_or(""), "\"id\":1"));
    if (getStatus == 200) {
      EXPECT_EQ(b.readLine(), ask);
      b.write(R"({"jsonrpc":"2.0","id":"e1","result":{"action":"decline"}})" "\n");
      std::unique_lock lock(mu);
      // Waits until the host has the client's answer before stdin is closed. The predicate also
      // covers an answer that came before the wait began, when the notification would otherwise be
      // lost.
      EXPECT_TRUE(answered.wait_for(lock, 5s, [&] { return gotAnswer; }));
    }
    b.closeStdin();
    EXPECT_EQ(b.wait(), 0);
    EXPECT_EQ(b.readLine(200ms), std::nullopt);  // nothing for the notification
    EXPECT_EQ(b.stderrText(), "");               // a 405 is no failure: the stream is optional
    size_t gets = 0;
    for (const auto& q : host.requests()) {
      if (q.method != "GET") continue;
      ++gets;
      EXPECT_EQ(q.header("Mcp-Session-Id"), "s");
      EXPECT_EQ(q.header("Accept"), "text/event-stream");
      EXPECT_EQ(q.headerCount("Last-Event-ID"), 0);
    }
    // One GET in both rounds: an open stream needs no second, and a 405 must not be tried again.
    EXPECT_EQ(gets, 1u);
  }
}

// A standing stream the host ends is taken up again from the last event id.
TEST(Protocol, TheStandingStreamIsTakenUpAgainWhenItEnds) {
  TempDir home;
  const std::string n1 = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";
  const std::string n2 = R"({"jsonrpc":"2.0","method":"notifications/prompts/list_changed"})";
  // The streams form a chain. A GET without an event id gets n1 and id g1, one from g1 gets n2 and
  // id g2, and one from g2 gets a stream that stays open and silent. The retry field asks for a
  // wait of 50 ms before reconnecting, which keeps the test short.
  TestHost host([&](const RecordedRequest& r) {
    if (r.method == "DELETE") return Answer(200, "", "");
    if (r.method == "GET") {
      if (r.header("Last-Event-ID") == "g2") return openStream("");
      if (r.header("Last-Event-ID") == "g1") return Answer(200, "id: g2\ndata: " + n2 + "\n\n", "text/event-stream");
      return Answer(200, "retry: 50\nid: g1\ndata: " + n1 + "\n\n", "text/event-stream");
    }
    if (has(r.body, "\"initialize\""))
      return Answer(200, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25"}})", "application/json",
                    "Mcp-Session-Id: s\r\n");
    return Answer(202, "", "");
  });
  Child b(KALVORN_BIN, {"mcp"},
          {{"HOME", home.path()}, {"KALVORN_API_PORT", std::to_string(host.port())}, {"KALVORN_API_TOKEN", "t"}});
  b.write(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})" "\n"
          R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  EXPECT_TRUE(has(b.readLine().value_or(""), "\"id\":1"));
  EXPECT_EQ(b.readLine(), n1);
  EXPECT_EQ(b.readLine(), n2);
  EXPECT_EQ(b.readLine(300ms), std::nullopt);  // the open stream brings nothing more
  b.closeStdin();
  EXPECT_EQ(b.wait(), 0);
  EXPECT_EQ(b.stderrText(), "");
  std::vector<std::string> gets;
  for (const auto& q : host.requests())
    if (q.method == "GET") gets.push_back(q.header("Last-Event-ID"));
  // Three streams in this order: the first has no id to send, and each later one names the last
  // event received. A lost or stale id would show as a repeated entry.
  EXPECT_EQ(gets, (std::vector<std::string>{"", "g1", "g2"}));
}

// Three calls whose streams all end before the reply. Request 1 resumes from e1 and gets its
// result, request 2 resumes from e0 and gains nothing, and request 3 has no event id to resume
// from. The last two must still be answered, with an error.
TEST(Protocol, AStreamEndedEarlyIsTakenUpAgainFromItsLastEvent) {
  TempDir home;
  const std::string progress = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})";
  TestHost host([&](const RecordedRequest& r) {
    const std::string type = "text/event-stream";
    if (r.method == "GET") {
      // Brings the second progress line and then the result, which settles request 1.
      if (r.header("Last-Event-ID") == "e1")
        return Answer(200, "id: e2\ndata: " + progress + "\n\nid: e3\ndata: " + R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n\n", type);
      return Answer(200, ": nothing new\n\n", type);  // ends at the same event again
    }
    if (has(r.body, "\"id\":1"))
      return ChunkedAnswer(200, {"retry: 50\n\n", "id: e1\ndata: " + progress + "\n\n"}, type);
    if (has(r.body, "\"id\":2")) return Answer(200, "id: e0\ndata: " + progress + "\n\n", type);
    return Answer(200, "data: " + progress + "\n\n", type);  // no ids: nothing to resume from
  });
  const std::string calls[] = {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})",
                               R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})",
                               R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})"};
  auto r = bridge(host.port(), home.path(), calls[0] + "\n" + calls[1] + "\n" + calls[2] + "\n");
  EXPECT_EQ(r.status, 0);
  const std::string noReply = R"(,"error":{"code":-32000,"message":"Kalvorn /mcp returned 200 without a reply"}})";
  const std::string result1 = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  const std::string noReply2 = R"({"jsonrpc":"2.0","id":2)" + noReply, noReply3 = R"({"jsonrpc":"2.0","id":3)" + noReply;
  // Side by side, the requests' lines come in any order.
  auto lines = Lines(r.out);
  EXPECT_THAT(lines, UnorderedElementsAre(progress, progress, progress, progress, result1, noReply2, noReply3)) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n"));
  // The progress lines are alike: each last line has its own before it,
  // two for request 1, whose second came on the stream taken up again.
  const std::map<std::string, int> progressOwed = {{result1, 2}, {noReply2, 1}, {noReply3, 1}};
  // Keeps running totals, since a progress line does not tell whose it is. If request 3's error
  // comes after one progress line, owed is 1 and seen is 1. If result1 follows after two more,
  // owed is 3 and seen is 3. A last line that overtakes its own progress can push owed above seen.
  int progressSeen = 0, owed = 0;
  for (const auto& l : lines) {
    if (l == progress) {
      ++progressSeen;
    } else if (auto it = progressOwed.find(l); it != progressOwed.end()) {
      owed += it->second;
      EXPECT_LE(owed, progressSeen) << r.out;
    }
  }
  std::vector<std::string> seen;
  for (const auto& q : host.requests())
    seen.push_back(q.method + " " + q.header("Last-Event-ID") + " " + q.header("Accept") + " " +
                   std::to_string(q.body.size()));
  // The two spaces after POST enclose the empty Last-Event-ID. The three calls differ in one digit
  // only, so they have the same length and one string stands for all three.
  const std::string post = "POST  application/json, text/event-stream " + std::to_string(calls[0].size());
  // Request 2's stream is taken up again once only: it brought nothing new.
  EXPECT_THAT(seen, UnorderedElementsAre(post, post, post, "GET e1 text/event-stream 0", "GET e0 text/event-stream 0"));
}

// A tool's input schema may mark an argument with x-mcp-header. The bridge picks that up from the
// tools/list answer it relays and then copies the argument's value into a header of each matching
// call.
TEST(Protocol, AnnotatedToolArgumentsGoInHeaders) {
  TempDir home;
  const std::string list =
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"sql","inputSchema":{"type":"object","properties":{"region":{"type":"string","x-mcp-header":"Region"}}}}]}})";
  TestHost host([&](const RecordedRequest& r) {
    if (has(r.body, "tools/list")) return Answer(200, list);
    return Answer(200, R"({"jsonrpc":"2.0","id":2,"result":{}})");
  });
  // As a client does it: the call only once the list is back, which taught
  // the bridge the annotation.
  Child b(KALVORN_BIN, {"mcp"},
          {{"HOME", home.path()}, {"KALVORN_API_PORT", std::to_string(host.port())}, {"KALVORN_API_TOKEN", "t"}});
  b.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n");
  EXPECT_EQ(b.readLine(), list);  // relayed as it came
  // In a raw string the \r\n stays as JSON escapes, so the message is still one line of input. The
  // line break appears only when the bridge decodes the argument.
  b.write(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"sql","arguments":{"region":"eu\r\nX: y"}}})" "\n");
  EXPECT_EQ(b.readLine(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  b.closeStdin();
  EXPECT_EQ(b.wait(), 0);
  auto reqs = host.requests();
  // The next checks index the second request, and the call was written only after the list's
  // answer was read, so it comes second.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(has(reqs[1].body, "tools/call"));
  // The base64 holds the eight bytes of "eu", CR, LF and "X: y". Sent raw, the line break would
  // have ended this header and begun another named X, which the count below rules out.
  EXPECT_EQ(reqs[1].header("Mcp-Param-Region"), "=?base64?ZXUNClg6IHk=?=");
  EXPECT_EQ(reqs[1].headerCount("X"), 0);
}
