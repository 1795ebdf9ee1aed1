// What a client or host sees at the bridge's edges: lines owed and not
// owed, streams taken up again or given up, the session and the tools set
// up again only as often as they should be, and the host's silences bounded
// where the client waits.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "base/timings.h"
#include "support/test_host.h"
#include "unit/bridge_rig.h"

using namespace kalvorn;
using namespace kalvorn::mcpcmd;
using namespace kalvorn::mcpcmd::rig;
using namespace std::chrono_literals;

namespace {

const std::string kProgress = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})";

std::string request(const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"; }
std::string result(const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})"; }

}  // namespace

// The session's own stream answers no request: however it fails, the client
// gets no line for it.
TEST(BridgeEdges, TheStandingStreamFailsWithoutALine) {
  struct Case {
    const char* name;
    Outcome get;
  };
  Case cases[] = {{"refused until the window closes", {}}, {"a 500 cut short", reply("down", 500)}};
  cases[0].get.refuse = true;
  cases[1].get.error = "connection reset";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    SessionHost host;
    int gets = 0;
    r.ex.host = [&](const Attempt& a) {
      if (!a.get) return host(a);
      ++gets;
      return c.get;
    };
    r.line(kInit);
    r.line(kInitialized);
    for (int i = 0; i < 20; ++i) r.later(250ms);
    EXPECT_GE(gets, 1);
    EXPECT_EQ(r.lines(),
              std::vector<std::string>{R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18"}})"});
    EXPECT_FALSE(r.b.Busy());
  }
}

// An error event is a reply as much as a result is: the client gets it,
// and no second line.
TEST(BridgeEdges, AnErrorEventOnARequestsStreamIsItsReply) {
  const std::string error = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no such method"}})";
  Rig r;
  r.ex.host = [&](const Attempt&) { return events("data: " + kProgress + "\n\ndata: " + error + "\n\n"); };
  r.line(kPing);
  EXPECT_EQ(r.lines(), (std::vector<std::string>{kProgress, error}));
  EXPECT_FALSE(has(r.logText(), "no reply"));
}

// A call's stream whose connection was cut after events with ids is taken
// up from the last of them, as one that ended cleanly is.
TEST(BridgeEdges, AStreamCutByItsConnectionIsTakenUpAgain) {
  Rig r;
  r.ex.host = [&](const Attempt& a) {
    if (a.get) return events("data: " + kPong + "\n\n");
    Outcome o = events("id: e1\ndata: " + kProgress + "\n\n");
    o.error = "connection reset by peer";
    return o;
  };
  r.line(kPing);
  r.later(1s);
  EXPECT_EQ(r.ex.seen.back(), "GET e1 ");
  EXPECT_EQ(r.lines(), (std::vector<std::string>{kProgress, kPong}));
}

// Events that bring only a new id are nothing new, on every stream taken
// up, whatever the first stream brought: the call gives up after three
// such in a row instead of taking the stream up for ever.
TEST(BridgeEdges, IdOnlyEventsOnAStreamTakenUpAreNothingNew) {
  Rig r;
  int gets = 0;
  r.ex.host = [&](const Attempt& a) {
    if (!a.get) return events("id: e1\ndata: " + kProgress + "\n\n");
    return events("id: e" + std::to_string(++gets + 1) + "\n\n");
  };
  r.line(kPing);
  for (int i = 0; i < 40; ++i) r.later(1s);
  EXPECT_EQ(gets, 4);  // three that brought nothing are taken up; the fourth ends it
  EXPECT_EQ(
      r.lines(),
      (std::vector<std::string>{
          kProgress,
          R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Kalvorn /mcp returned 200 without a reply"}})"}));
  EXPECT_FALSE(r.b.Busy());
}

// Two calls sent on the same settings meet a 401: the first reads the
// settings again and finds new ones; the second goes again on those
// without a read of its own, which would find nothing new and let its 401
// stand.
TEST(BridgeEdges, SettingsReadByAnotherCallCountAsFreshAfterA401) {
  Rig r;
  auto gate = std::make_shared<bool>(false);
  r.ex.freshSettings = true;
  r.ex.host = [&](const Attempt& a) {
    if (r.ex.Generation() == 1) {
      Outcome o = reply("denied", 401);
      o.gate = gate;  // both are under way before either answer
      return o;
    }
    r.ex.freshSettings = false;  // from now on a read finds these again
    return reply(result(extractRequestID(a.body).value_or("null")));
  };
  r.line(request("1"));
  r.line(request("2"));
  *gate = true;
  r.turns();
  auto lines = r.lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{result("1"), result("2")}));
  EXPECT_EQ(r.ex.refreshes, 1);
  EXPECT_EQ(r.ex.seen.size(), 4u);
}

// A host that answers one request 404 whatever the session: the session is
// set up again once for it, then the 404 is its answer.
TEST(BridgeEdges, ACallThatKeepsMeeting404SetsTheSessionUpOnce) {
  Rig r;
  SessionHost host;
  open(r, host);
  r.ex.host = [&](const Attempt& a) {
    if (has(std::string(a.body), "\"ping\"")) return reply("no such session", 404);
    return host(a);
  };
  r.line(kPing);
  for (int i = 0; i < 5; ++i) r.turns();
  EXPECT_EQ(host.made, 2);  // the client's, and one set-up
  EXPECT_EQ(r.lines().back(),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Kalvorn /mcp returned 404"}})");
  EXPECT_EQ(r.lines().size(), 2u);
  EXPECT_FALSE(r.b.Busy());
  EXPECT_EQ(r.b.session().id(), "s-2");
}

// The bridge's own tools/list answered 200 without its reply taught
// nothing: the refused call is not sent again, and its refusal is relayed.
TEST(BridgeEdges, TheBridgesOwnListingWithoutAReplyFailsIt) {
  const std::pair<const char*, Outcome> cases[] = {
      {"an empty body", reply("")},
      {"the reply to another request", reply(R"({"jsonrpc":"2.0","id":"other","result":{"tools":[]}})")},
      {"a stream without the reply", events("data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n")},
  };
  for (const auto& [name, listed] : cases) {
    SCOPED_TRACE(name);
    Rig r;
    int lists = 0, calls = 0;
    r.ex.host = [&](const Attempt& a) {
      if (has(std::string(a.body), "tools/list")) {
        ++lists;
        return listed;
      }
      ++calls;
      return reply(kMismatch, 400);
    };
    r.line(kToolCall);
    EXPECT_EQ(lists, 1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r.lines(), std::vector<std::string>{kMismatch});
    EXPECT_TRUE(has(r.logText(), "no reply to the bridge's tools/list"));
  }
}

// A cancel names its request as the client wrote it, escapes and all: a
// request still queued goes unsent, and so does its cancel.
TEST(BridgeEdges, ACancelDropsAQueuedRequestWhoseIdIsWrittenAnotherWay) {
  Rig r;
  r.b.inFlight = 1;
  auto gate = std::make_shared<bool>(false);
  r.ex.host = [&](const Attempt& a) {
    Outcome o = reply(result(extractRequestID(a.body).value_or("null")));
    if (has(std::string(a.body), "\"id\":1")) o.gate = gate;
    return o;
  };
  r.line(request("1"));
  r.line(request("\"a\""));  // waits behind 1
  r.line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"\u0061"}})");
  *gate = true;
  r.turns();
  EXPECT_EQ(r.ex.seen, std::vector<std::string>{"POST " + request("1") + " "});
  EXPECT_EQ(r.lines(), std::vector<std::string>{result("1")});
  EXPECT_FALSE(r.b.Busy());
}

// Where the client waits for a reply, the host's silences are bounded; a
// listen or the session's own stream may rightly stay quiet for hours.
TEST(BridgeEdges, OnlyACallThatOwesAReplyBoundsTheHostsSilences) {
  Rig r;
  SessionHost host;
  std::map<std::string, std::optional<Clock::duration>> silence;
  r.ex.host = [&](const Attempt& a) {
    std::string body(a.body);
    if (a.get && a.lastEventID.empty()) {
      silence["standing"] = a.silence;
      return events("");
    }
    if (a.get) {
      silence["taken up"] = a.silence;
      return events("data: " + kPong + "\n\n");
    }
    if (has(body, "\"ping\"")) {
      silence["ping"] = a.silence;
      return events("id: e1\ndata: " + kProgress + "\n\n");
    }
    if (has(body, "subscriptions/listen")) {
      silence["listen"] = a.silence;
      return events("");
    }
    return host(a);
  };
  r.line(kInit);
  r.line(kInitialized);
  r.line(kPing);
  r.later(1s);
  r.line(R"({"jsonrpc":"2.0","id":2,"method":"subscriptions/listen","params":{}})");
  const std::map<std::string, std::optional<Clock::duration>> want = {
      {"ping", 30s}, {"taken up", 30s}, {"standing", std::nullopt}, {"listen", std::nullopt}};
  EXPECT_EQ(silence, want);
  EXPECT_EQ(r.lines()[2], kPong);
}

// Only the test build shortens the waits: users' builds ignore the divisor.
TEST(BridgeEdges, TheTestDivisorLeavesUsersWaitsAlone) {
#if defined(_WIN32)
  _putenv_s("KALVORN_TEST_TIME_DIVISOR", "10");
#else
  setenv("KALVORN_TEST_TIME_DIVISOR", "10", 1);
#endif
  EXPECT_EQ(Shortened(30s), 30s);
  EXPECT_EQ(PolicyOf(Kind::Ordinary).silence, 30s);
  EXPECT_EQ(PolicyOf(Kind::SessionSetup).replyWithin, 30s);
#if defined(_WIN32)
  _putenv_s("KALVORN_TEST_TIME_DIVISOR", "");
#else
  unsetenv("KALVORN_TEST_TIME_DIVISOR");
#endif
}

// The real exchanger bounds a live stream's silence as the attempt asks: a
// stream that goes quiet after an event fails at that bound, not at the
// attempt's limit, and the event got through first.
TEST(BridgeEdges, AQuietStreamIsCutAtTheSilenceTheAttemptAsks) {
  const std::string event = "data: " + kProgress + "\n\n";
  test::TestHost host([&](const test::RecordedRequest&) {
    test::Reply quiet;  // no length, no chunks, no close: the body never ends
    quiet.then("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n" + event);
    return quiet;
  });
  HttpExchanger ex(
      [&]() -> Result<transport::Client> {
        transport::Client c = transport::FromFile({host.port(), "t"});
        c.HTTP = std::make_shared<transport::HttpClient>();
        return c;
      },
      {});
  struct Collect final : transport::Sink {
    int status = 0;
    std::string body;
    Result<void> OnHead(int st, std::string_view, std::string_view) override {
      status = st;
      return {};
    }
    Result<void> OnBody(std::string_view b) override {
      body.append(b);
      return {};
    }
  } sink;
  Attempt a;
  a.body = kPing;
  a.live = true;
  a.silence = 500ms;
  auto link = ex.Start(a, sink);
  ASSERT_TRUE(link) << link.error().Message();
  // Far below the attempt's own 30 s limit, and far above the silence.
  auto bound = Clock::now() + 20s;
  Result<Link::Want> w = (*link)->want();
  while (w && *w != Link::Want::Done && Clock::now() < bound) {
    auto until = std::min((*link)->deadline(), bound);
    (void)transport::net::waitFor(
        (*link)->socket(), *w == Link::Want::Write ? transport::net::Wait::Write : transport::net::Wait::Read, until);
    w = (*link)->Advance();
  }
  ASSERT_FALSE(w) << "the quiet stream was not cut";
  EXPECT_TRUE(has(w.error().Message(), "deadline exceeded")) << w.error().Message();
  EXPECT_EQ(sink.status, 200);
  EXPECT_EQ(sink.body, event);
}

// A message of any size goes out as one line, compact: from 256 KiB one
// that is compact already is written where it stands, and one that is not
// must still be framed.
TEST(BridgeEdges, ALargeMessageIsOneLine) {
  const std::string big(300 * 1024, 'x');
  const std::pair<std::string, std::string> cases[] = {
      {"{\n  \"a\": \"" + big + "\"\r\n}\n", R"({"a":")" + big + "\"}"},
      {"text " + big + "\r\nmore\n", "text " + big + "  more "},
      {R"({"a":")" + big + "\"}", R"({"a":")" + big + "\"}"},
  };
  for (const auto& [msg, want] : cases) {
    SCOPED_TRACE(msg.substr(0, 12));
    std::FILE* f = tempFile();
    ASSERT_NE(f, nullptr);
    Output out(fileno(f));
    out.WriteMessage(msg);
    std::string got = slurp(f);
    std::fclose(f);
    EXPECT_FALSE(out.Failed());
    EXPECT_EQ(got.size(), want.size() + 1);
    EXPECT_TRUE(got == want + "\n") << "lines: " << std::count(got.begin(), got.end(), '\n');
  }
}

// The refused-connection window belongs to the outage, not to each message:
// once spent, a message tries once, until an attempt gets through again.
TEST(BridgeEdges, AHostThatIsDownCostsOneWindowPerOutage) {
  Rig r;
  bool down = true;
  r.ex.host = [&](const Attempt& a) {
    Outcome o = reply(has(std::string(a.body), "\"id\":4") ? result("4") : result("x"));
    o.refuse = down;
    return o;
  };
  r.line(request("1"));
  for (int i = 0; i < 16; ++i) r.later(200ms);
  ASSERT_EQ(r.lines().size(), 1u);
  size_t tries = r.ex.seen.size();
  EXPECT_GT(tries, 10u);
  // Later messages, side by side or one after another: one try each, failed
  // in the same turn.
  r.line(request("2"));
  r.line(request("3"));
  auto out = r.lines();
  ASSERT_EQ(out.size(), 3u);
  for (size_t i = 1; i < 3; ++i) EXPECT_TRUE(has(out[i], "Kalvorn app unreachable: POST x: connect: connection refused")) << out[i];
  EXPECT_EQ(r.ex.seen.size(), tries + 2);
  EXPECT_EQ(r.ex.forgets, 3);  // each read the settings again: the host may have moved
  // Back: the next message finds it; a new outage has a window of its own.
  down = false;
  r.line(request("4"));
  EXPECT_EQ(r.lines().back(), result("4"));
  down = true;
  r.line(request("5"));
  EXPECT_EQ(r.lines().size(), 4u);  // waiting in the new window
  for (int i = 0; i < 16; ++i) r.later(200ms);
  EXPECT_EQ(r.lines().size(), 5u);
}

// At the end of the grace, every request still owed gets its error line, in
// the order they came, whatever phase it is in; notifications get none.
TEST(BridgeEdges, GivingUpAnswersEveryRequestStillOwed) {
  Rig r;
  auto gate = std::make_shared<bool>(false);
  r.ex.host = [&](const Attempt& a) {
    Outcome o = reply(result("1"));
    if (has(std::string(a.body), "\"id\":1")) o.gate = gate;
    return o;
  };
  r.b.inFlight = 1;
  r.line(request("1"));
  r.line(R"({"jsonrpc":"2.0","method":"notifications/message"})");
  r.line(request("\"b\""));
  r.line("not json");
  EXPECT_TRUE(r.b.Owing());
  r.b.GiveUp("gone");
  EXPECT_FALSE(r.b.Owing());
  auto err = [](const std::string& id) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32000,"message":"gone"}})";
  };
  EXPECT_EQ(r.lines(), (std::vector<std::string>{err("1"), err("\"b\""), err("null")}));
  *gate = true;
  r.turns();
  EXPECT_EQ(r.lines().size(), 3u);  // nothing more for the abandoned call

  // While the host refuses, the refusal is the reason.
  Rig d;
  d.ex.host = [](const Attempt&) {
    Outcome o;
    o.refuse = true;
    return o;
  };
  d.line(request("1"));
  d.b.GiveUp("gone");
  ASSERT_EQ(d.lines().size(), 1u);
  EXPECT_TRUE(has(d.lines()[0], "Kalvorn app unreachable: POST x: connect: connection refused")) << d.lines()[0];
}

TEST(BridgeEdges, AContentLengthHeaderGetsAParseErrorAndGoesNowhere) {
  for (const char* line : {"Content-Length: 52", "CONTENT-LENGTH:52", "content-length: x"}) {
    SCOPED_TRACE(line);
    Rig r;
    r.line(line);
    EXPECT_EQ(r.lines(), std::vector<std::string>{
                             R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: expected one JSON message per line, not Content-Length framing"}})"});
    EXPECT_TRUE(r.ex.seen.empty());
    EXPECT_TRUE(has(r.logText(), "reads one JSON message per line")) << r.logText();
  }
  // Only a header: a line that merely mentions one is posted as it is.
  Rig r;
  r.line("Content-Length 52");
  EXPECT_EQ(r.ex.seen.size(), 1u);
}

// A reply that follows messages of its own stream waits until the client
// read them, up to the bound; one that follows nothing, or a client that
// keeps up, waits for nothing.
TEST(BridgeEdges, AReplyWaitsUntilWhatCameBeforeItWasRead) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<size_t> unread;  // what the reader has not read, look after look
    int looks;                   // the looks taken before the reply
  };
  const std::string progress = "data: " + kProgress + "\n\n";
  const std::string pong = "data: " + kPong + "\n\n";
  const Case cases[] = {
      {"read after two looks", progress + pong, {90, 40, 0}, 3},
      {"a client that keeps up", progress + pong, {0}, 1},
      {"a reply with nothing before it", pong, {90}, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Rig r;
    int looks = 0;
    r.out.MeasureWith([&]() -> std::optional<size_t> {
      size_t n = k.unread[std::min<size_t>(static_cast<size_t>(looks), k.unread.size() - 1)];
      ++looks;
      return n;
    });
    r.ex.host = [&](const Attempt&) { return events(k.body); };
    r.line(kPing);
    EXPECT_EQ(looks, k.looks);
    EXPECT_EQ(r.lines().back(), kPong);
  }
  // A reader that never reads holds the reply for the bound, then it goes.
  Rig r;
  int looks = 0;
  r.out.MeasureWith([&]() -> std::optional<size_t> { return ++looks, 10; });
  r.ex.host = [&](const Attempt&) { return events(progress + pong); };
  auto start = std::chrono::steady_clock::now();
  r.line(kPing);
  EXPECT_GE(std::chrono::steady_clock::now() - start, Output::kHoldBound);
  EXPECT_GT(looks, 1);
  EXPECT_EQ(r.lines(), (std::vector<std::string>{kProgress, kPong}));
}
