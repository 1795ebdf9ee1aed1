#include "transport/transport.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_host.h"

using namespace kalvorn;
using namespace kalvorn::transport;
using kalvorn::test::Answer;
using kalvorn::test::Reply;
using kalvorn::test::TestHost;
using kalvorn::test::UnusedLoopbackPort;
using namespace std::chrono_literals;

namespace {

// The port and token go in as they would from the runtime file. A maxBody of 0 leaves the default
// limit of 104857600 bytes in force.
Client clientFor(const TestHost& host, int64_t maxBody = 0) {
  Client c = FromFile({host.port(), "tok-123"});
  c.HTTP = std::make_shared<HttpClient>();  // isolated from other tests' connections
  c.MaxResponseBody = maxBody;
  return c;
}

// The default limit of two seconds also ends a test whose answer never comes.
Result<Response> post(const Client& c, std::string_view body = "{}", const Headers* h = nullptr,
                      std::chrono::nanoseconds limit = 2s, std::string_view path = "/mcp") {
  return c.Post(path, body, h, limit);
}

// The same post, its answer held whole or only followed to its end.
Result<Response> postHeldOrDropped(const Client& c, bool drop, std::chrono::nanoseconds limit = 2s) {
  ExchangeOptions opt;
  opt.limit = limit;
  opt.dropBody = drop;
  return c.Send("/mcp", "{}", nullptr, opt);
}

// The value follows the colon directly, so the caller decides on the blanks around it. The body is
// one chunk of two bytes, "{}", and the closing zero chunk.
Reply ChunkedAnswerWith(const std::string& te) {
  Reply r;
  r.then("HTTP/1.1 200 OK\r\nTransfer-Encoding:" + te + "\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  return r;
}

}  // namespace

TEST(Post, SendsRequestAndReturnsAnswer) {
  TestHost host([](auto&) { return Answer(200, R"({"ok":true})", "Application/JSON; Charset=UTF-8"); });
  Client c = clientFor(host);
  auto r = post(c, R"({"a":1})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(r->Body, R"({"ok":true})");
  // The content type comes back exactly as sent, with its letter case kept.
  EXPECT_EQ(r->ContentType, "Application/JSON; Charset=UTF-8");

  auto reqs = host.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/mcp");
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-123");
  // The body {"a":1} is seven bytes long.
  EXPECT_EQ(reqs[0].header("Content-Length"), "7");
  EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1:" + std::to_string(host.port()));
}

// Post fails only when no usable answer arrives. A 404 or 500 is a normal result that the caller
// must judge by StatusCode.
TEST(Post, EveryStatusIsAResponse) {
  for (int status : {201, 202, 399, 400, 401, 404, 500, 503}) {
    TestHost host([&](auto&) { return Answer(status, "body " + std::to_string(status), ""); });
    auto r = post(clientFor(host));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->StatusCode, status);
    EXPECT_EQ(r->Body, "body " + std::to_string(status));
    EXPECT_EQ(r->ContentType, "");
  }
}

TEST(Post, HeadersCanonicalisedAndCallerSetLast) {
  TestHost host([](auto&) { return Answer(200, "{}"); });
  Client c = clientFor(host);
  Headers h{{"content-type", "text/plain"}, {"x-kalvorn-terminal-id", "42"}, {"ACCEPT", "a/b"}};
  // The caller's "content-type" has to replace the default one despite its different case. Were
  // the names compared as written, the request would carry the header twice.
  ASSERT_TRUE(post(c, "{}", &h));
  Headers empty;
  ASSERT_TRUE(post(c, "", &empty));
  ASSERT_TRUE(post(c, "", nullptr));
  auto reqs = host.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].headerCount("Content-Type"), 1);
  EXPECT_EQ(reqs[0].header("Content-Type"), "text/plain");
  bool sawCanonical = false;
  for (auto& [k, v] : reqs[0].headers) sawCanonical |= k == "X-Kalvorn-Terminal-Id" || k == "Accept";
  EXPECT_TRUE(sawCanonical);
  // An empty body still declares its length; no map and an empty map agree.
  EXPECT_EQ(reqs[1].header("Content-Length"), "0");
  // Compares the complete header lists, so a header added or lost for one of the two calls would
  // show.
  EXPECT_EQ(reqs[1].headers, reqs[2].headers);
  EXPECT_EQ(CanonicalHeaderKey("x-kalvorn-PROJECT-id"), "X-Kalvorn-Project-Id");
  // A name with a blank is not a valid header name and is returned unchanged.
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
}

TEST(Post, RefusesHeaderInjection) {
  TestHost host([](auto&) { return Answer(200, "{}"); });
  Headers h{{"X-A", "v\r\nEvil: 1"}};
  auto r = post(clientFor(host), "{}", &h);
  ASSERT_FALSE(r);
  // The line break in the value would begin a second header line. The refusal comes before any
  // connection is opened.
  EXPECT_EQ(host.connections(), 0);
}

TEST(Post, ResponseSizeLimit) {
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
  };
  const std::string ten(10, 'x'), eleven(11, 'x');
  // A declared length over the limit is refused before the body: this host
  // never sends it, so reading would run into the deadline instead.
  Reply declaredOnly;
  declaredOnly.then("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n").hang = false;
  declaredOnly.then("", 5s);
  const Case cases[] = {
      {"exact declared", Answer(200, ten), true},
      {"declared L+1 without body", declaredOnly, false},
      {"exact chunked", test::ChunkedAnswer(200, {"xxxxx", "xxxxx"}, "a/b"), true},
      {"chunked L+1", test::ChunkedAnswer(200, {"xxxxx", "xxxxxx"}, "a/b"), false},
      {"close-delimited exact", test::CloseDelimitedAnswer(200, ten, "a/b"), true},
      {"close-delimited L+1", test::CloseDelimitedAnswer(200, eleven, "a/b"), false},
  };
  for (bool drop : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (drop ? ", dropped" : ""));
    TestHost host([&](auto&) { return c.reply; });
    auto start = std::chrono::steady_clock::now();
    auto r = postHeldOrDropped(clientFor(host, 10), drop, 3s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Body, drop ? "" : ten);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "response body exceeds 10 byte limit");
    }
  }
}

TEST(Post, DefaultLimitIs100MiB) {
  Reply huge;
  // One byte over 100 * 1024 * 1024 = 104857600. The declared length alone causes the refusal, so
  // no body is sent.
  huge.then("HTTP/1.1 200 OK\r\nContent-Length: 104857601\r\n\r\n");
  TestHost host([&](auto&) { return huge; });
  // Zero and negative limits both select the default.
  for (int64_t limit : {int64_t{0}, int64_t{-5}}) {
    auto r = post(clientFor(host, limit));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "response body exceeds 104857600 byte limit");
  }
}

// The framing the parser must hold whole is bounded like the head, whether
// the body limit applies or a live event stream lifted it. The hosts send
// far more than the bound and keep the connection open: a client without
// one would read all of it and then wait out its deadline.
TEST(Send, FramingThatNeverEndsIsRefused) {
  const std::string lots(256 << 10, 'x');
  auto many = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* name;
    std::string body;  // after the head; no cause: accepted, the body "{}"
    const char* cause;
  };
  const Case cases[] = {
      {"first chunk's extension", "1;e=" + lots, "chunk size line"},
      {"a later chunk's extension", "2\r\n{}\r\n1;e=" + lots, "chunk size line"},
      {"a chunk size of zeros", "2\r\n{}\r\n" + std::string(256 << 10, '0'), "chunk size line"},
      {"last chunk's extension", "2\r\n{}\r\n0;e=" + lots, "chunk size line"},
      {"a trailer field", "2\r\n{}\r\n0\r\nX-T: " + lots, "chunk trailer"},
      {"trailer fields", "2\r\n{}\r\n0\r\n" + many("X-T: v\r\n", 1 << 15), "chunk trailer"},
      // At the bound: a line of 65536 bytes before its line end, a trailer
      // that ends within it.
      {"a line at the bound", "1\r\n{\r\n1;e=" + std::string(65536 - 4, 'x') + "\r\n}\r\n0\r\n\r\n", nullptr},
      {"a line one over", "1\r\n{\r\n1;e=" + std::string(65536 - 3, 'x') + "\r\n}\r\n0\r\n\r\n", "chunk size line"},
      {"a long trailer", "2\r\n{}\r\n0\r\n" + many("X-T: " + std::string(1000, 'v') + "\r\n", 60) + "\r\n", nullptr},
  };
  // Held whole, relayed live, or dropped.
  for (int mode : {0, 1, 2}) {
    const bool live = mode == 1;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (live ? ", live" : mode == 2 ? ", dropped" : ""));
      Reply r;
      r.then(std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: ") +
             (live ? "text/event-stream" : "application/json") + "\r\n\r\n" + c.body);
      TestHost host([&](auto&) { return r; });
      Client cl = clientFor(host);
      ExchangeOptions opt;
      opt.limit = 10s;  // far beyond what reading a bounded line takes
      opt.liveEventStreams = live;
      opt.dropBody = mode == 2;
      auto res = cl.Send("/mcp", "{}", nullptr, opt);
      if (!c.cause) {
        ASSERT_TRUE(res) << res.error().Message();
        EXPECT_EQ(res->Body, opt.dropBody ? "" : "{}");
        continue;
      }
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(),
                "POST " + cl.BaseURL + "/mcp: read response: " + c.cause + " exceeds 65536 byte limit");
    }
  }
}

// The head has the same bound, in the same words.
TEST(Post, HeadOverTheBoundIsRefused) {
  for (const std::string& head : {"HTTP/1.1 200 OK\r\nX-A: " + std::string(70000, 'a') + "\r\n\r\n",
                                  "HTTP/1.1 200 OK\r\n" + std::string(70000, 'a')})
  for (bool drop : {false, true}) {
    Reply r;
    r.then(head);
    TestHost host([&](auto&) { return r; });
    Client cl = clientFor(host);
    auto res = postHeldOrDropped(cl, drop, 20s);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), "POST " + cl.BaseURL + "/mcp: read response: response head exceeds 65536 byte limit");
  }
}

// An event stream relayed live is bounded message by message, so the limit
// on a body held whole does not apply to it, however its length is given.
// Every other answer is held whole and still judged by it, a declared
// length at the head.
TEST(Send, LiveEventStreamsAreNotHeldToTheBodyLimit) {
  const std::string twenty(20, 'x');
  Reply declaredOnly;  // never sends the body: only a verdict at the head ends this in time
  declaredOnly.then("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n");
  declaredOnly.then("", 5s);
  Reply failedStream = declaredOnly;
  failedStream.pieces[0].second = "HTTP/1.1 500 Oops\r\nContent-Type: text/event-stream\r\nContent-Length: 11\r\n\r\n";
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
  };
  const Case cases[] = {
      {"stream, declared", Answer(200, twenty, "text/event-stream"), true},
      {"stream, chunked", test::ChunkedAnswer(200, {twenty}, "text/event-stream"), true},
      {"stream, close-delimited", test::CloseDelimitedAnswer(200, twenty, "text/event-stream"), true},
      {"json, exact", Answer(200, std::string(10, 'x')), true},
      {"json, declared", declaredOnly, false},
      {"json, chunked", test::ChunkedAnswer(200, {"xxxxx", "xxxxxx"}, "application/json"), false},
      {"json, close-delimited", test::CloseDelimitedAnswer(200, twenty, "application/json"), false},
      {"failed stream, declared", failedStream, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost host([&](auto&) { return c.reply; });
    ExchangeOptions opt;
    opt.limit = 3s;
    opt.liveEventStreams = true;
    auto start = std::chrono::steady_clock::now();
    auto r = clientFor(host, 10).Send("/mcp", "{}", nullptr, opt);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_GE(r->Body.size(), 10u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "response body exceeds 10 byte limit");
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
  }
}

TEST(Post, DeadlineCoversHeadAndBody) {
  Reply late;  // head only after the deadline
  // The first piece of a ready answer holds its bytes, which are sent here after a delay.
  late.then(Answer(200, "{}").pieces[0].second, 3s);
  Reply slowBody;
  slowBody.then("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n{}").then("{}", 3s);
  Reply never;
  never.hang = true;
  for (const Reply& reply : {late, slowBody, never}) {
    TestHost host([&](auto&) { return reply; });
    auto start = std::chrono::steady_clock::now();
    auto r = post(clientFor(host), "{}", nullptr, 300ms);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("deadline exceeded"), std::string::npos) << r.error().Message();
    EXPECT_GE(took, 250ms);
    // The upper bound lies below the three seconds after which the delayed pieces arrive, so a
    // client that waited for them would fail here. The lower bound leaves 50 ms for timer
    // inaccuracy.
    EXPECT_LT(took, 2500ms);
  }
}

TEST(Post, ZeroLimitFailsWithoutConnecting) {
  TestHost host([](auto&) { return Answer(200, "{}"); });
  // A limit of zero means that no time is left, not that there is no limit.
  auto r = post(clientFor(host), "{}", nullptr, 0ns);
  ASSERT_FALSE(r);
  EXPECT_EQ(host.connections(), 0);
}

TEST(Post, RefusedConnectionKeepsErrnoAndWords) {
  Client c = FromFile({UnusedLoopbackPort(), "t"});
  c.HTTP = std::make_shared<HttpClient>();
  auto r = post(c);
  ASSERT_FALSE(r);
#if defined(_WIN32)
  // Winsock's own number, and the system's own words after the address.
  EXPECT_TRUE(r.error().HasErrno(10061));
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The next check asks that some text follows it, without fixing the wording.
  EXPECT_EQ(r.error().Message().rfind("POST " + c.BaseURL + "/mcp: connect: ", 0), 0u) << r.error().Message();
  EXPECT_GT(r.error().Message().size(), ("POST " + c.BaseURL + "/mcp: connect: ").size());
#else
  // The error keeps the system's number beside its text, so callers can test for the reason
  // without parsing the message.
  EXPECT_TRUE(r.error().HasErrno(ECONNREFUSED));
  EXPECT_NE(r.error().Message().find("connection refused"), std::string::npos);
  EXPECT_NE(r.error().Message().find("POST " + c.BaseURL + "/mcp"), std::string::npos) << r.error().Message();
#endif
}

TEST(Post, BadAddressesFailNamingTheAddress) {
  // A port the runtime file may carry must never be narrowed to 16 bits.
  for (int64_t port : {int64_t{70000}, int64_t{-1}, int64_t{65536 + 8080}}) {
    // 65536 + 8080 is 73616, whose low 16 bits are 8080. A narrowed port would point at an
    // ordinary address, so the message must show the full number.
    Client c = FromFile({port, "t"});
    c.HTTP = std::make_shared<HttpClient>();
    auto r = post(c, "{}", nullptr, 1s, "/agent/event");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("http://127.0.0.1:" + std::to_string(port) + "/agent/event"),
              std::string::npos)
        << r.error().Message();
  }
  // A path without its slash runs into the port.
  TestHost host([](auto&) { return Answer(200, "{}"); });
  auto r = post(clientFor(host), "{}", nullptr, 1s, "mcp");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find(std::to_string(host.port()) + "mcp"), std::string::npos);
  EXPECT_EQ(host.connections(), 0);
}

TEST(Post, KeepAliveReusedAndIdleCloseDetected) {
  Reply closing = Answer(200, "{}");
  closing.close = true;  // closes without saying so, like an idle timeout
  bool closeNext = false;
  // The handler looks at closeNext for each request, so changing the flag between posts switches
  // the answer.
  TestHost host([&](auto&) { return closeNext ? closing : Answer(200, "{}"); });
  Client c = clientFor(host);
  ASSERT_TRUE(post(c));
  ASSERT_TRUE(post(c));
  EXPECT_EQ(host.connections(), 1);

  host.closeIdleConnections();
  // Gives the close time to arrive, so that the client can find the connection dead before it
  // reuses it.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(post(c));
  EXPECT_EQ(host.connections(), 2);

  // The fourth post still goes out on connection 2, which the host closes after answering, so the
  // fifth has to open connection 3.
  closeNext = true;
  ASSERT_TRUE(post(c));
  std::this_thread::sleep_for(50ms);
  closeNext = false;
  ASSERT_TRUE(post(c));
  EXPECT_EQ(host.connections(), 3);
  // Every message reached the host exactly once.
  EXPECT_EQ(host.requests().size(), 5u);
}

TEST(Post, ReusedConnectionClosedUnderTheRequestIsTriedOnceFresh) {
  // The host closes a kept-alive connection just as the next request goes
  // out on it (its idle timeout): that request goes once more, fresh. The
  // client sees an end of stream or, after a reset, a failed read.
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    Reply dropped;
    dropped.close = !reset;
    dropped.reset = reset;
    TestHost host([&](const kalvorn::test::RecordedRequest& r) {
      // Only "second" on the first connection is dropped. Its repeat arrives on connection 2 and
      // is answered.
      return r.connection == 1 && r.body == "second" ? dropped : Answer(200, "{}");
    });
    Client c = clientFor(host);
    ASSERT_TRUE(post(c, "first"));
    auto again = post(c, "second");
    ASSERT_TRUE(again) << again.error().Message();
    auto reqs = host.requests();
    // "first" and "second" on connection 1, then "second" again on connection 2.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[2].body, "second");
    EXPECT_EQ(reqs[2].connection, 2);
    // A fresh connection dropped before any answer stays an error: never twice.
    TestHost dropper([&](auto&) { return dropped; });
    // This host drops whatever it gets, and the client has no earlier connection to it. Repeating
    // is reserved for a reused connection, so the failure is reported after a single request.
    auto r = post(clientFor(dropper));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(reset ? "read response: " : "connection closed before any answer"),
              std::string::npos)
        << r.error().Message();
#if !defined(_WIN32)
    // Wine, which runs the Windows build here, reports such a reset as an
    // end of stream; the retry above is what matters on every system.
    if (reset) EXPECT_TRUE(r.error().HasErrno(ECONNRESET)) << r.error().Message();
#endif
    EXPECT_EQ(dropper.requests().size(), 1u);
  }
}

TEST(Post, MalformedAnswersAreErrors) {
  const char* answers[] = {
      "HTTP/1.1 2OO OK\r\n\r\n",
      "garbage\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab",  // closed mid-body
      "HTTP/1.1 200 OK\r\nBad Header\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "",  // closed without a byte
  };
  for (const char* a : answers) {
    SCOPED_TRACE(a);
    Reply r;
    // The host closes after these bytes, so an incomplete answer is seen to have ended and does
    // not merely look slow.
    r.then(a).close = true;
    TestHost host([&](auto&) { return r; });
    auto res = post(clientFor(host));
    EXPECT_FALSE(res);
  }
}

// Answers of 100 and 102 come before the real one and must be read and dropped, each up to the end
// of its head.
TEST(Post, InterimAnswersAreSkipped) {
  Reply r;
  r.then("HTTP/1.1 100 Continue\r\n\r\n").then("HTTP/1.1 102 Processing\r\n\r\n", 20ms);
  r.then(Answer(200, R"({"final":1})").pieces[0].second, 20ms);
  TestHost host([&](auto&) { return r; });
  Client c = clientFor(host);
  auto res = post(c);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->StatusCode, 200);
  EXPECT_EQ(res->Body, R"({"final":1})");
  // Had the first exchange left bytes unread, they would be taken for the start of this answer.
  ASSERT_TRUE(post(c));  // the connection is still in step
  EXPECT_EQ(host.connections(), 1);
}

TEST(Post, BodiesArrivingInPiecesAreReassembled) {
  // Every piece on its own read: chunk sizes, data and the head split apart.
  Reply r;
  r.then("HTTP/1.1 200 OK\r\nTransfer-Enc").then("oding: chunked\r\nContent-Type: a/b\r\n\r\n", 10ms);
  // The cuts fall inside chunk data, between CR and LF, and before the final empty line. The
  // chunks of 5 and 3 bytes join to "abcdefgh".
  for (const char* piece : {"5\r\nab", "cde\r", "\n3\r\n", "fgh\r\n", "0\r\n", "\r\n"}) r.then(piece, 10ms);
  TestHost host([&](auto&) { return r; });
  Client c = clientFor(host);
  auto res = post(c);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Body, "abcdefgh");
  EXPECT_EQ(res->ContentType, "a/b");
}

TEST(Post, DeadlineHoldsWhateverThePeerKeepsSending) {
  struct Case {
    const char* name;
    Reply reply;
  };
  std::vector<Case> cases;
  // Sent in large batches, so that a read never finds the socket empty.
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  cases.push_back({"endless interim heads", {}});
  cases.back().reply.repeat = times("HTTP/1.1 100 Continue\r\n\r\n", 4000);
  cases.push_back({"one-byte chunks", {}});
  cases.back().reply.then("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n").repeat = times("1\r\na\r\n", 20000);
  cases.push_back({"trickled header lines", {}});
  cases.back().reply.then("HTTP/1.1 200 OK\r\n").repeat = "X-A: b\r\n";
  cases.back().reply.repeatGap = 20ms;
  cases.push_back({"trickled body", {}});
  cases.back().reply.then("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n").repeat = "x";
  cases.back().reply.repeatGap = 5ms;
  for (bool drop : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (drop ? ", dropped" : ""));
    TestHost host([&](auto&) { return c.reply; });
    auto start = std::chrono::steady_clock::now();
    auto r = postHeldOrDropped(clientFor(host), drop, 500ms);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("deadline exceeded"), std::string::npos) << r.error().Message();
    EXPECT_TRUE(r.error().HasErrno(ETIMEDOUT));
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 5s);  // loose: the point is that it ends near the limit
  }
}

TEST(Post, AnswersThatCannotBeUsedAreErrors) {
  struct Case {
    const char* answer;
    const char* cause;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       "unsupported transfer coding \"chunked, chunked\""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       "unsupported transfer coding \"gzip, chunked\""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n{}", "unsupported transfer coding \"gzip\""},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n{}",
       "unexpected 101 switching protocols answer"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n",
       "unexpected 101 switching protocols answer"},
  };
  for (bool drop : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.answer) + (drop ? ", dropped" : ""));
    bool broken = true;
    TestHost host([&](auto&) {
      if (!broken) return Answer(200, "{}");
      Reply r;
      r.then(c.answer);  // the connection stays open: the client must not wait for its end
      return r;
    });
    Client cl = clientFor(host);
    auto start = std::chrono::steady_clock::now();
    auto res = postHeldOrDropped(cl, drop);
    ASSERT_FALSE(res);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_EQ(res.error().Message(), "POST " + cl.BaseURL + "/mcp: read response: " + c.cause);
    // The connection is in an unknown state and is not used again.
    broken = false;
    ASSERT_TRUE(post(cl));
    EXPECT_EQ(host.connections(), 2);
  }
}

TEST(Post, ChunkedIsAcceptedInAnyCaseAndSpacing) {
  // Blanks and tabs around the value are stripped and letter case is ignored.
  for (const char* te : {"chunked", "Chunked", " CHUNKED\t"}) {
    SCOPED_TRACE(te);
    TestHost host([&](auto&) { return ChunkedAnswerWith(te); });
    auto res = post(clientFor(host));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Body, "{}");
  }
}

TEST(Post, StatusLineWithoutReasonPhrase) {
  struct Case {
    std::vector<std::string> pieces;
    int status;
    std::string body;
  };
  // The blank after the status code may be absent too. A 204 has no body and declares no length,
  // so the client must stop at the end of the head instead of waiting for more.
  const Case cases[] = {
      {{"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\n{}"}, 200, "{}"},
      {{"HTTP/1.1 204\r\n\r\n"}, 204, ""},
      {{"HTTP/1.1 100\r\n\r\nHTTP/1.1 503\r\nContent-Length: 1\r\n\r\nx"}, 503, "x"},
      // The status line split over reads, before and after its end.
      {{"HTTP/1.1 2", "00", "\r", "\nContent-Length: 2\r\n\r\n{}"}, 200, "{}"},
      {{"HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\n{}"}, 200, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pieces[0]);
    Reply r;
    for (const auto& p : c.pieces) r.then(p, 10ms);
    TestHost host([&](auto&) { return r; });
    Client cl = clientFor(host);
    auto res = post(cl);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->StatusCode, c.status);
    EXPECT_EQ(res->Body, c.body);
    // A wrong guess about where the answer ended would spoil this exchange or force a new
    // connection.
    ASSERT_TRUE(post(cl));  // still in step on the same connection
    EXPECT_EQ(host.connections(), 1);
  }
  // Only the missing reason is forgiven.
  for (const char* bad : {"HTTP/1.1 20\r\n\r\n", "HTTP/1.1 2000\r\n\r\n", "HTTP/1.1200\r\n\r\n"}) {
    SCOPED_TRACE(bad);
    Reply r;
    // These have a code of two digits, a code of four digits, and no blank between version and
    // code.
    r.then(bad).close = true;
    TestHost host([&](auto&) { return r; });
    EXPECT_FALSE(post(clientFor(host)));
  }
}

TEST(Post, ControlCharactersInHeaderValuesAreRefused) {
  TestHost host([](auto&) { return Answer(200, "{}"); });
  for (int c = 0; c < 0x80; ++c) {
    // Leaves 0x00 to 0x1f and 0x7f, the control characters of ASCII.
    if (c >= 0x20 && c != 0x7f) continue;
    SCOPED_TRACE(c);
    std::string token = "tok";
    // Appended as a single char, so NUL is tested as well; building the token from a C string
    // would end it there.
    token += static_cast<char>(c);
    token += "en";
    Client cl = FromFile({host.port(), token});
    cl.HTTP = std::make_shared<HttpClient>();
    auto r = post(cl);
    // Tab is the one control character allowed inside a header value.
    if (c == '\t') {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "POST " + cl.BaseURL + "/mcp: invalid header value for Authorization");
    }
  }
  EXPECT_EQ(host.connections(), 1);  // only the tab reached the host
  // Bytes above 0x7f are allowed in header values.
  Client cl = FromFile({host.port(), "tok\xc3\xa9"});
  cl.HTTP = std::make_shared<HttpClient>();
  EXPECT_TRUE(post(cl));
}

TEST(Post, HeaderLinesGoAsTheyAreOrNotAtAll) {
  TestHost host([](auto&) { return Answer(200, "{}"); });
  Client cl = clientFor(host);
  // Passes ready-made header lines, which must each end in CRLF and are written into the request
  // head unchanged.
  auto send = [&](std::string lines) {
    ExchangeOptions opt;
    opt.limit = std::chrono::seconds(5);
    opt.headLines = std::move(lines);
    return cl.Send("/mcp", "{}", nullptr, opt);
  };
  ASSERT_TRUE(send("Mcp-Method: tools/call\r\nMcp-Name: a b\tc\r\n"));
  // Copied into a local list, so that the iterators compared below belong to one container.
  auto got = host.requests().back().headers;
  EXPECT_NE(std::find(got.begin(), got.end(), std::pair<std::string, std::string>{"Mcp-Method", "tools/call"}), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), std::pair<std::string, std::string>{"Mcp-Name", "a b\tc"}), got.end());
  const size_t sent = host.requests().size();
  // In order: no line end, a bare LF, a bare CR, an empty name, no blank after the colon, a blank
  // in the name, a DEL character, an empty line that would end the head and start another request,
  // and no colon at all.
  for (const char* bad : {"X: a", "X: a\nY: b\r\n", "X: a\rY: b\r\n", ": v\r\n", "X:v\r\n", "Bad Name: v\r\n",
                          "X: v\x7f\r\n", "X: v\r\n\r\nGET / HTTP/1.1\r\n", "X v\r\n"}) {
    auto r = send(bad);
    ASSERT_FALSE(r) << bad;
    // The message does not repeat the refused line.
    EXPECT_EQ(r.error().Message(), "POST " + cl.BaseURL + "/mcp: invalid header line") << bad;
  }
  EXPECT_EQ(host.requests().size(), sent);  // none of them went out
}

TEST(FormatHeaders, WritesWhatStartWouldOrRefuses) {
  // The order follows the keys as given, where 'X' sorts before 'a'; sorted by canonical name,
  // Accept would come first. Host is left out without an error.
  auto lines = FormatHeaders({{"accept", "application/json"}, {"X-kalvorn-id", "7"}, {"Host", "evil"}});
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, "X-Kalvorn-Id: 7\r\nAccept: application/json\r\n");  // in the map's order
  // Authorization and Content-Type are refused in any letter case, as are a value with a line
  // break and a name that is empty or contains a blank.
  for (const Headers& bad : {Headers{{"authorization", "x"}}, Headers{{"Content-Type", "a/b"}},
                             Headers{{"X-A", "a\r\nB: c"}}, Headers{{"bad name", "v"}}, Headers{{"", "v"}}})
    EXPECT_FALSE(FormatHeaders(bad)) << bad.begin()->first;
}
