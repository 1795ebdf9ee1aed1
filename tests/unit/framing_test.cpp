// The framing reader against its cases split every way, and against the
// exchange's own parser over a socket: a dropped answer must end, succeed
// or fail where one held whole does.
#include "transport/framing.h"

#include <gtest/gtest.h>

#include "support/test_host.h"
#include "transport/transport.h"

using namespace kalvorn;
using namespace kalvorn::transport;
using kalvorn::test::Reply;
using kalvorn::test::TestHost;
using namespace std::chrono_literals;

namespace {

constexpr size_t kLimit = 64 * 1024;

struct Case {
  const char* name;
  std::string answer;
  bool close = false;  // the host ends the stream after it
  int status = 0;      // 0: no usable answer
  bool keepAlive = false;
};

const std::string kOk = "HTTP/1.1 200 OK\r\n";
const std::string kChunked = kOk + "Transfer-Encoding: chunked\r\n\r\n";

const Case kCases[] = {
    {"length", kOk + "Content-Length: 2\r\n\r\n{}", false, 200, true},
    {"no body", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, true},
    {"304 with a length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", false, 304, true},
    {"empty length", kOk + "Content-Length: 0\r\n\r\n", false, 200, true},
    {"1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}", false, 200, false},
    {"1.0 kept alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n{}", false, 200, true},
    {"closing", kOk + "Connection: Keep-Alive, CLOSE\r\nContent-Length: 2\r\n\r\n{}", false, 200, false},
    {"closing, empty list elements", kOk + "Connection: ,close,\r\nContent-Length: 0\r\n\r\n", false, 200, false},
    // Only the first Connection field counts; another one is only checked.
    {"the first Connection field", kOk + "Connection: keep-alive\r\nConnection: close\r\nProxy-Connection: close\r\n"
                                   "Content-Length: 0\r\n\r\n", false, 200, true},
    {"bad Proxy-Connection", kOk + "Proxy-Connection: a b\r\nContent-Length: 0\r\n\r\n"},
    {"names in any case", "HTTP/1.1 200 OK\r\ncontent-LENGTH: 2\r\n\r\n{}", false, 200, true},
    {"one length twice", kOk + "Content-Length: 2, 2\r\nContent-Length: 2\r\n\r\n{}", false, 200, true},
    {"folded length", kOk + "Content-Length:\r\n  2 \r\n\r\n{}", false, 200, true},
    {"folded other header", kOk + "X-A: a\r\n\tb\r\nContent-Length: 2\r\n\r\n{}", false, 200, true},
    {"empty value, bytes above 0x7f",
     "HTTP/1.1 200 \xc3\xa9\r\nX-E:\r\nX-F: \xff\t\x80\r\nContent-Length: 0\r\n\r\n", false, 200, true},
    {"no reason", "HTTP/1.1 503\r\nContent-Length: 1\r\n\r\nx", false, 503, true},
    {"empty reason", "HTTP/1.1 200 \r\nContent-Length: 1\r\n\r\nx", false, 200, true},
    {"interim answers",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nContent-Length: 5\r\n\r\n" + kOk +
         "Content-Length: 0\r\n\r\n",
     false, 200, true},
    {"chunked", kChunked + "3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", false, 200, true},
    {"chunk extensions and a trailer",
     kChunked + "3;a=b;c=\"x;\\\"y\"\r\nabc\r\n1 ; d ;e = f\r\nz\r\n0;x\r\nX-T: 1\r\n\r\n", false, 200, true},
    {"coding in any case", kOk + "transfer-encoding:  Chunked \r\n\r\n0\r\n\r\n", false, 200, true},
    {"closing in the trailer", kChunked + "0\r\nConnection: close\r\n\r\n", false, 200, false},
    {"1.0 chunked", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false, 200, false},
    {"to the end of the stream", kOk + "\r\nhello", true, 200, false},
    {"left over after the answer", kOk + "Content-Length: 2\r\n\r\n{}HTTP/1.1", false, 200, false},

    {"status letters", "HTTP/1.1 2OO OK\r\n\r\n"},
    {"not a status line", "garbage\r\n\r\n"},
    {"version 2", "HTTP/2.0 200 OK\r\n\r\n"},
    {"version 1.2", "HTTP/1.2 200 OK\r\n\r\n"},
    {"two digits", "HTTP/1.1 20\r\n\r\n"},
    {"four digits", "HTTP/1.1 2000\r\n\r\n"},
    {"no blank", "HTTP/1.1200\r\n\r\n"},
    {"control in reason", "HTTP/1.1 200 O\x01K\r\n\r\n"},
    {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 0\n\n"},
    {"cr without lf", kOk + "Content-Length: 0\r\n\rX"},
    {"name with a blank", kOk + "Bad Header\r\n\r\n"},
    {"empty name", kOk + ": v\r\n\r\n"},
    {"fold without a field", kOk + " X-A: b\r\n\r\n"},
    {"control in value", kOk + "X-A: a\x01" "b\r\n\r\n"},
    {"lengths that differ", kOk + "Content-Length: 2, 3\r\n\r\n{}"},
    {"length twice, differing", kOk + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}"},
    {"length not a number", kOk + "Content-Length: 2a\r\n\r\n{}"},
    {"length negative", kOk + "Content-Length: -1\r\n\r\n"},
    {"length empty element", kOk + "Content-Length: 2,,2\r\n\r\n{}"},
    {"length empty", kOk + "Content-Length:\r\n\r\n"},
    {"length beyond 64 bits", kOk + "Content-Length: 18446744073709551616\r\n\r\n"},
    {"connection without commas", kOk + "Connection: close keep-alive\r\nContent-Length: 0\r\n\r\n"},
    {"gzip", kOk + "Transfer-Encoding: gzip\r\n\r\n{}"},
    {"chunked twice in one", kOk + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n"},
    {"chunked twice", kOk + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
    {"coding after a length", kOk + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
    {"length after a coding", kOk + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n0\r\n\r\n"},
    {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"},
    {"switching after an interim", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching\r\n\r\n"},
    {"bad chunk size", kChunked + "zz\r\n"},
    {"chunk size beyond 64 bits", kChunked + "10000000000000000\r\n"},
    {"chunk without its line end", kChunked + "2\r\n{}X\r\n0\r\n\r\n"},
    {"extension without a name", kChunked + "2;\r\n{}\r\n0\r\n\r\n"},
    {"blank after the size", kChunked + "2 \r\n{}\r\n0\r\n\r\n"},
    {"blank after an extension", kChunked + "2;a \r\n{}\r\n0\r\n\r\n"},
    // Beast's parser looks for the closing quote past the line: the close ends its wait.
    {"open quote", kChunked + "2;a=\"b\r\n{}\r\n0\r\n\r\n", true},
    {"length in the trailer", kChunked + "0\r\nContent-Length: 0\r\n\r\n"},
    {"bad trailer", kChunked + "0\r\nBad Trailer\r\n\r\n"},
    {"closed mid-body", kOk + "Content-Length: 5\r\n\r\nab", true},
    {"closed mid-chunk", kChunked + "5\r\nab", true},
    {"closed in the trailer", kChunked + "0\r\nX-T: 1\r\n", true},
    {"closed mid-head", kOk + "Content-Len", true},
    {"closed after an interim", "HTTP/1.1 100 Continue\r\n\r\n", true},
    {"closed at once", "", true},
};

struct Verdict {
  bool done = false;
  int status = 0;
  bool reusable = false;  // kept alive with nothing left over
  std::string error;
  bool overLimit = false;
  bool operator==(const Verdict&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Verdict& v) {
  return os << "{done " << v.done << ", status " << v.status << ", reusable " << v.reusable << ", error \""
            << v.error << "\"}";
}

// Feeds `answer` in pieces ending at `cuts`, as the exchange does: what a
// call leaves is given again, in front of what arrives next.
Verdict feed(const std::string& answer, bool eof, const std::vector<size_t>& cuts, uint64_t maxBody = 1 << 20) {
  FramingReader r(maxBody, kLimit);
  std::string held;
  size_t from = 0;
  Verdict v;
  auto pieces = cuts;
  pieces.push_back(answer.size());
  for (size_t to : pieces) {
    held += answer.substr(from, to - from);
    from = to;
    auto used = r.put(held);
    if (!used) {
      v.error = used.error().Message();
      v.overLimit = r.overLimit();
      return v;
    }
    held.erase(0, *used);
    if (r.done()) break;
  }
  if (!r.done() && eof) {
    if (auto e = r.putEof(); !e) {
      v.error = e.error().Message();
      return v;
    }
  }
  v.done = r.done();
  if (v.done) {
    v.status = r.status();
    v.reusable = r.keepAlive() && held.empty() && from == answer.size() && !eof;
  }
  return v;
}

}  // namespace

TEST(FramingReader, EndsWhereTheAnswerDoesHoweverItIsSplit) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Verdict whole = feed(c.answer, c.close, {});
    EXPECT_EQ(whole.done, c.status != 0) << whole;
    EXPECT_EQ(whole.status, c.status);
    if (c.status) EXPECT_EQ(whole.reusable, c.keepAlive);
    else EXPECT_NE(whole.error, "");
    for (size_t cut = 1; cut < c.answer.size(); ++cut) ASSERT_EQ(feed(c.answer, c.close, {cut}), whole) << cut;
    std::vector<size_t> bytes;
    for (size_t i = 1; i < c.answer.size(); ++i) bytes.push_back(i);
    EXPECT_EQ(feed(c.answer, c.close, bytes), whole);
  }
}

// The body limit holds for dropped bytes as for kept ones, declared or not;
// what is held whole is bounded in the words the exchange uses.
TEST(FramingReader, LimitsOfTheBodyAndTheFraming) {
  const std::string x(kLimit, 'x');
  struct Limit {
    const char* name;
    std::string answer;
    bool close;
    std::string error;  // empty: fine
  };
  const Limit cases[] = {
      {"declared at the limit", kOk + "Content-Length: 10\r\n\r\n0123456789", false, ""},
      {"declared over", kOk + "Content-Length: 11\r\n\r\n", false, "response body exceeds 10 byte limit"},
      {"chunks at the limit", kChunked + "5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n", false, ""},
      {"chunks over", kChunked + "5\r\n01234\r\n6\r\n", false, "response body exceeds 10 byte limit"},
      {"to the end, at the limit", kOk + "\r\n0123456789", true, ""},
      {"to the end, over", kOk + "\r\n0123456789a", true, "response body exceeds 10 byte limit"},
      {"head over", kOk + "X-A: " + x, false, "response head exceeds 65536 byte limit"},
      {"size line at the bound", kChunked + "1;e=" + x.substr(4) + "\r\nz\r\n0\r\n\r\n", false, ""},
      {"size line over", kChunked + "1;e=" + x.substr(3), false, "chunk size line exceeds 65536 byte limit"},
      {"trailer over", kChunked + "0\r\nX-T: " + x, false, "chunk trailer exceeds 65536 byte limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Verdict v = feed(c.answer, c.close, {}, 10);
    if (c.error.empty()) {
      EXPECT_TRUE(v.done) << v;
      continue;
    }
    EXPECT_EQ(v.error, c.error);
    EXPECT_EQ(v.overLimit, c.error.starts_with("response body"));
    EXPECT_EQ(feed(c.answer, c.close, {c.answer.size() / 2}, 10).error, c.error);
  }
}

// Over a socket, the same cases dropped and held whole: both succeed with the
// same status or both fail, and both leave the connection for the next
// request or neither does.
TEST(DropBody, EndsAsTheAnswerHeldWholeDoes) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int connections[2] = {};
    for (bool drop : {false, true}) {
      bool first = true;
      TestHost host([&](auto&) {
        Reply r;
        if (!first) return test::Answer(200, "{}");
        first = false;
        r.then(c.answer).close = c.close;
        return r;
      });
      Client cl = FromFile({host.port(), "t"});
      cl.HTTP = std::make_shared<HttpClient>();
      ExchangeOptions opt;
      opt.limit = 10s;  // every case ends long before: by its framing, an error or the host's close
      opt.dropBody = drop;
      auto r = cl.Send("/mcp", "{}", nullptr, opt);
      ASSERT_EQ(bool(r), c.status != 0) << (drop ? "dropped: " : "held: ") << (r ? "" : r.error().Message());
      if (r) {
        EXPECT_EQ(r->StatusCode, c.status);
        if (drop) EXPECT_EQ(r->Body, "");
      }
      ASSERT_TRUE(cl.Send("/mcp", "{}", nullptr, opt));
      connections[drop] = host.connections();
    }
    EXPECT_EQ(connections[1], connections[0]);
  }
}

TEST(DropBody, NotWithLiveStreamsOrACapture) {
  TestHost host([](auto&) { return test::Answer(200, "{}"); });
  Client cl = FromFile({host.port(), "t"});
  cl.HTTP = std::make_shared<HttpClient>();
  ExchangeOptions live, capture;
  live.limit = capture.limit = 5s;
  live.dropBody = capture.dropBody = true;
  live.liveEventStreams = true;
  capture.capture = "Mcp-Session-Id";
  EXPECT_FALSE(cl.Send("/mcp", "{}", nullptr, live));
  EXPECT_FALSE(cl.Send("/mcp", "{}", nullptr, capture));
  EXPECT_EQ(host.connections(), 0);
}
