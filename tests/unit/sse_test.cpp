/*
 * Tests the splitting of event-stream text into messages, on a whole body with extractSSEData and
 * piece by piece with EventSplitter. The data lines of one event are joined by a line feed, and an
 * empty line ends the event. The splitter passes finished events to a Handler during Feed, and
 * Finish delivers a last event that no empty line has ended. The whole-body result is the
 * reference for the splitter, which also has rules of its own: a byte bound on each message, no
 * hold on the caller's buffer after Feed, and an event id and retry time kept for resuming.
 */
#include "mcpcmd/sse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvorn::mcpcmd {
namespace {

using namespace std::string_literals;
using Messages = std::vector<std::string>;

constexpr std::string_view kSSE = "text/event-stream";

// An empty want list means that nothing is dispatched, which is not the same as a list holding one
// empty string.
struct BodyCase {
  std::string name;
  std::string body;
  Messages want;
};

TEST(ExtractSSEData, Bodies) {
  // Used once as data and once as a comment, to show that neither kind of line has a length limit
  // here.
  const std::string big(5 * 1024 * 1024, 'x');
  // A line ends at LF, and CRs directly before it are dropped, so "data: a\r\r\r\n" gives "a",
  // while a lone CR is content. Only an empty line dispatches; one made of blanks is just an
  // unknown field. "data:" must stand at the very start of a line, so a byte-order mark hides the
  // first one. The s suffix keeps the bytes after a NUL, where a plain literal would be cut short.
  const std::vector<BodyCase> cases = {
      {"empty body", "", {}},
      {"one event", "data: {\"jsonrpc\":\"2.0\",\"id\":1}\n\n", {R"({"jsonrpc":"2.0","id":1})"}},
      {"two events in order", "data: a\n\ndata: b\n\n", {"a", "b"}},
      {"two data lines join", "data: {\"a\":\ndata: 1}\n\n", {"{\"a\":\n1}"}},
      {"three data lines join", "data: a\ndata: b\ndata: c\n\n", {"a\nb\nc"}},
      // The event after a joined one must start from nothing.
      {"joined then single", "data: a\ndata: b\n\ndata: c\n\ndata: d\ndata: e", {"a\nb", "c", "d\ne"}},
      {"no space after colon", "data:v\n\n", {"v"}},
      {"only one space removed", "data:  v\n\n", {" v"}},
      {"empty data gives empty message", "data:\n\ndata: \n\n", {"", ""}},
      {"CRLF endings", "data: a\r\n\r\ndata: b\r\n\r\n", {"a", "b"}},
      {"several CRs before LF", "data: a\r\r\r\n\r\r\ndata: b\r\r\n", {"a", "b"}},
      {"CR at end of body", "data: a\r", {"a"}},
      {"lone CR is no line end", "data: a\rdata: b\n\n", {"a\rdata: b"}},
      {"CR inside keeps its place", "data: a\r b\r\n\n", {"a\r b"}},
      {"blanks line does not dispatch", "data: a\n   \ndata: b\n\n", {"a\nb"}},
      {"other fields ignored",
       "event: message\ndata: a\nid: 7\nretry: 10\n: comment\ndata: b\n\n",
       {"a\nb"}},
      {"data without colon ignored", "data\ndata: a\n\n", {"a"}},
      {"prefix is case and position exact", "Data: a\n data: b\nDATA: c\n\n", {}},
      {"BOM hides first data line", "\xEF\xBB\xBF" "data: a\n\ndata: b\n\n", {"b"}},
      {"last event without blank line", "data: a\n\ndata: b", {"a", "b"}},
      {"last event ends with LF only", "data: a\n", {"a"}},
      {"blank lines give no empty messages", "\n\n\ndata: a\n\n\n\n", {"a"}},
      {"comments only", ": ping\n\n: ping\n\n", {}},
      {"NUL and high bytes kept", "data: a\0b\xff\n\n"s, {"a\0b\xff"s}},
      {"5 MiB data line between events", "data: a\n\ndata: " + big + "\n\ndata: b\n\n", {"a", big, "b"}},
      {"5 MiB other line between events", "data: a\n\n: " + big + "\ndata: b\n\n", {"a", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractSSEData(c.body, kSSE), c.want) << c.name;
  }
}

// The type is compared as a prefix without regard to case and is not trimmed, so parameters may
// follow but a leading blank spoils the match.
TEST(ExtractSSEData, ContentType) {
  const std::string body = "data: a\n\n";
  struct Case {
    std::string_view contentType;
    bool stream;
  };
  const std::vector<Case> cases = {
      {"text/event-stream", true},
      {"text/event-stream; charset=utf-8", true},
      {"TEXT/Event-Stream", true},
      {"text/event-streamx", true},  // only the prefix counts
      {"application/json", false},
      {"", false},
      {"text/event-strea", false},
      {" text/event-stream", false},
      {"text/event_stream", false},
      {"text/plain", false},
  };
  for (const auto& c : cases) {
    // Any other type gives an empty list, not an error.
    const Messages want = c.stream ? Messages{"a"} : Messages{};
    EXPECT_EQ(extractSSEData(body, c.contentType), want) << c.contentType;
  }
}

}  // namespace
}  // namespace kalvorn::mcpcmd

namespace kalvorn::mcpcmd {
namespace {

struct Collect final : EventSplitter::Handler {
  std::vector<std::string> got;
  Result<void> OnEvent(std::string_view data) override {
    // The view is copied into a string of its own, so the collected events do not depend on how
    // long the splitter keeps its bytes.
    got.emplace_back(data);
    return {};
  }
};

TEST(EventSplitter, AnySplitGivesTheWholeBodysEvents) {
  // Four events: two joined data lines, "x", 3000 letters and "last". The body mixes CRLF with LF
  // and has no empty line at its end.
  const std::string body =
      ": hi\r\nevent: message\r\ndata: {\"a\":\r\ndata: 1}\r\n\r\nid: 7\ndata:x\n\ndata: " + std::string(3000, 'y') +
      "\n\ndata: last";
  const auto want = extractSSEData(body, "text/event-stream");
  ASSERT_EQ(want.size(), 4u);
  // Pieces of one byte cut between CR and LF and inside "data:", while 5000 is longer than the
  // body and feeds it whole.
  for (size_t piece : {1, 2, 3, 7, 64, 5000}) {
    SCOPED_TRACE(piece);
    Collect c;
    EventSplitter s(1 << 20);
    for (size_t at = 0; at < body.size(); at += piece) ASSERT_TRUE(s.Feed(std::string_view(body).substr(at, piece), c));
    // Each event is out as soon as its blank line is in, before the end.
    EXPECT_EQ(c.got.size(), 3u);
    // Only "last" is still pending, and Finish has to deliver it.
    ASSERT_TRUE(s.Finish(c));
    EXPECT_EQ(c.got, want);
  }
}

TEST(EventSplitter, BoundsEachMessageNotTheStream) {
  Collect c;
  EventSplitter s(10);
  // A thousand bytes of data pass in total, but no message holds more than ten.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(s.Feed("data: 0123456789\n\n", c));
  EXPECT_EQ(c.got.size(), 100u);
  // Five bytes, the joining line feed and five more make 11, one over the bound.
  auto joined = s.Feed("data: 01234\ndata: 56789\n\n", c);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().Message(), "event stream message exceeds 10 byte limit");
  EventSplitter t(10);
  // The line has no end yet, so the refusal must come while it is still being gathered; otherwise
  // one endless line could grow the buffer without limit.
  auto longLine = t.Feed("data: " + std::string(40, 'z'), c);
  ASSERT_FALSE(longLine);
  EXPECT_EQ(longLine.error().Message(), "event stream message exceeds 10 byte limit");
}

// The bound is on the data: "data:" and its blank do not count, however the
// line is cut into pieces.
TEST(EventSplitter, TheBoundHoldsExactlyWhateverPiecesTheLineComesIn) {
  const std::string exact(10, 'x');
  struct Case {
    std::string name, body;
    std::optional<std::string> want;  // none: refused
  };
  // The joining line feed counts towards the bound: "01234" and "5678" give 5 + 1 + 4 = 10 bytes
  // and still fit.
  const Case cases[] = {
      {"at the bound", "data: " + exact + "\n\n", exact},
      {"at the bound, no blank", "data:" + exact + "\n\n", exact},
      {"at the bound over two lines", "data: 01234\ndata: 5678\n\n", "01234\n5678"},
      {"one more", "data: " + exact + "y\n\n", std::nullopt},
      {"one more, no blank", "data:" + exact + "y\n\n", std::nullopt},
  };
  for (const auto& c : cases)
    for (size_t piece : {c.body.size(), size_t{1}, size_t{4}, size_t{7}}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      Collect got;
      EventSplitter s(10);
      Result<void> r;
      // The loop stops at the first failure, so a later Feed cannot overwrite the error.
      for (size_t at = 0; at < c.body.size() && r; at += piece) r = s.Feed(std::string_view(c.body).substr(at, piece), got);
      if (c.want) {
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(got.got, std::vector<std::string>{*c.want});
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), "event stream message exceeds 10 byte limit");
        // A refused message must not reach the handler even in part.
        EXPECT_TRUE(got.got.empty());
      }
    }
}

// What a caller fed is its own again once Feed returns: a data line still
// waiting for its blank must not point into it.
TEST(EventSplitter, KeepsNothingOfTheCallersBytesBetweenFeeds) {
  struct Case {
    const char* name;
    std::string first, rest, want;
  };
  const Case cases[] = {
      {"the blank comes next", "data: hello\n", "\n", "hello"},
      {"another data line comes next", "data: hello\n", "data: world\n\n", "hello\nworld"},
      {"other fields come next", "data: hello\r\n", "id: 1\n: c\n\n", "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collect got;
    EventSplitter s(1 << 10);
    std::string buf = c.first;
    ASSERT_TRUE(s.Feed(buf, got));
    // Overwrites the caller's bytes in place at the same length, so a view kept from the first
    // Feed would now show '#' in the result.
    buf.assign(buf.size(), '#');
    ASSERT_TRUE(s.Feed(c.rest, got));
    EXPECT_EQ(got.got, std::vector<std::string>{c.want});
  }
}

}  // namespace
}  // namespace kalvorn::mcpcmd

namespace kalvorn::mcpcmd {
namespace {

TEST(EventSplitter, KeepsTheLastEventIdAndRetryForResuming) {
  struct Collect2 final : EventSplitter::Handler {
    Result<void> OnEvent(std::string_view) override { return {}; }
  } c;
  EventSplitter s(1 << 10);
  EXPECT_EQ(s.LastEventID(), "");
  // -1 means that no retry time has been received.
  EXPECT_EQ(s.RetryMillis(), -1);
  ASSERT_TRUE(s.Feed("retry: 250\nid: a\ndata: x\n\n", c));
  EXPECT_EQ(s.LastEventID(), "a");
  EXPECT_EQ(s.RetryMillis(), 250);
  // An id counts once its event ends; one with a NUL, or a bad retry, is ignored.
  ASSERT_TRUE(s.Feed("id: b\ndata: y\n", c));
  EXPECT_EQ(s.LastEventID(), "a");
  // The leading line feed ends the pending event and so commits "b". The next id contains a NUL
  // and "1x" is not a plain number, so neither replaces the value held.
  ASSERT_TRUE(s.Feed("\nid: c\0d\nretry: 1x\n\n"s, c));
  EXPECT_EQ(s.LastEventID(), "b");
  EXPECT_EQ(s.RetryMillis(), 250);
  ASSERT_TRUE(s.Feed("id:\n\n", c));  // an empty id clears it
  EXPECT_EQ(s.LastEventID(), "");
  // The empty line commits the id although this event carries no data.
  ASSERT_TRUE(s.Feed("id: d\n\n", c));
  s.Reset();  // a new stream of the same request resumes from it
  EXPECT_EQ(s.LastEventID(), "d");
}

}  // namespace
}  // namespace kalvorn::mcpcmd
