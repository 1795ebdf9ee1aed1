/*
 * Tests the parts that carry JSON-RPC messages between a line-based client and an HTTP server:
 * telling a refused connection from other failures, framing and reading lines, writing error
 * replies, and deriving request headers. Most tests are tables of an input line and its exact
 * expected bytes. Classify is the hub: the Message it makes from a line feeds Queue,
 * MessageHeaders and ToolHeaders::Append, with a caller-owned scratch vector reused between calls.
 * ToolHeaders also depends on order, since Learn must see a tools/list result before Append can
 * mirror arguments from a call, and Changed makes the listed tools stale.
 */
#include "mcpcmd/bridge.h"
#include "mcpcmd/message.h"
#include "mcpcmd/queue.h"
#include "mcpcmd/streams.h"
#include "transport/net.h"

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "support/text.h"

using namespace kalvorn;
using namespace kalvorn::mcpcmd;

TEST(IsConnectRefused, Classification) {
  // The code sits two wraps down, so the check has to search the whole chain and not just the
  // outermost error.
  Error deep = Error::Wrap("POST x: ", Error::Wrap("connect: ", Error("refused", ECONNREFUSED)));
  EXPECT_TRUE(isConnectRefused(deep));
  // 10061 is Winsock's WSAECONNREFUSED. The line is not guarded by _WIN32, so the value must be
  // recognised on every platform.
  EXPECT_TRUE(isConnectRefused(Error::Wrap("outer: ", Error("socket", 10061))));
  // This error and the next two are built without a code, so their text alone must decide.
  EXPECT_TRUE(isConnectRefused(Error("dial tcp: connectex: something")));
  EXPECT_TRUE(isConnectRefused(Error("No connection could be made because")));
  EXPECT_TRUE(isConnectRefused(Error("read: connection refused")));
  // The text match respects letter case: "connection refused" counts, while the same words in
  // capitals or title case do not.
  EXPECT_FALSE(isConnectRefused(Error("CONNECTION REFUSED")));
  EXPECT_FALSE(isConnectRefused(Error("Connection Refused")));
  // An error with a different code and no telling text must stay out.
  EXPECT_FALSE(isConnectRefused(Error("deadline exceeded", ETIMEDOUT)));
}

TEST(ExtractRequestID, RawIdentifier) {
  // The id comes back as the bytes written in the line: strings keep their quotes, 1.5e3 is not
  // normalised, and blanks inside an object survive. A null id yields "null", which is distinct
  // from nullopt for no id at all. Member names match in any letter case and the last one wins, so
  // {"id":1,"Id":3} gives 3. Arrays, bare strings and two values on one line have no id.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"id":7,"method":"x"})", "7"},
      {R"({"id":"abc"})", "\"abc\""},
      {R"({"id":null})", "null"},
      {R"({"id": { "a" : [1, 2] } })", R"({ "a" : [1, 2] })"},
      {R"({"ID":1,"id":2})", "2"},
      {R"({"id":1,"Id":3})", "3"},
      {R"({"method":"notify"})", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {R"("id")", std::nullopt},
      {R"({"id":1}{"id":2})", std::nullopt},
      {"  {\"id\":1.5e3}  ", "1.5e3"},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(extractRequestID(line), want) << line;
}

TEST(Truncate, CutsAt200Bytes) {
  // Exactly 200 bytes is still within the limit. The dots come on top of it, so 201 bytes turn
  // into 203 and not 200.
  EXPECT_EQ(truncate(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(truncate(std::string(201, 'a')), std::string(200, 'a') + "...");
  // With the added x this is 202 bytes, and the two-byte character fills the 200th and 201st. The
  // cut counts bytes, so the lead byte 0xC3 stays alone and the result need not be valid UTF-8.
  std::string utf8 = std::string(199, 'a') + "\xC3\xA9";  // cut inside the character
  EXPECT_EQ(truncate(utf8 + "x"), std::string(199, 'a') + "\xC3" + "...");
}

TEST(FrameLine, OneLinePerMessage) {
  // Brackets nested n deep: 10000 levels still count as JSON, 10001 do not. The leading newline in
  // the last row makes this visible, because the JSON path would drop it and the fallback turns it
  // into a space.
  auto deep = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // One valid JSON value is compacted, with string contents left byte for byte. Other text keeps
  // its length, and each CR or LF becomes one space, so "a\r\nb\r\n" gives two spaces after each
  // letter. Two values in a row are not one JSON value, hence "{} {}" rather than "{}{}". Either
  // way no line break is left to split the message.
  const std::pair<std::string, std::string> cases[] = {
      {"{\n  \"a\" : [ 1 ,\t2 ],\r\n  \"b\": \"x  y\"\n}", R"({"a":[1,2],"b":"x  y"})"},
      {R"({"a":1})", R"({"a":1})"},
      {"{\"a\":1}\n", R"({"a":1})"},
      {"text\n", "text "},
      {"a\r\nb\r\n", "a  b  "},
      {"{}{}", "{}{}"},
      {"{}\n{}", "{} {}"},
      {R"({"s":"<&>\u2028"})", R"({"s":"<&>\u2028"})"},
      {"\"raw \xff bytes\"", "\"raw \xff bytes\""},
      {"  ", "  "},
      {" 1e-5 ", "1e-5"},
      {deep(10000), deep(10000)},
      {"\n" + deep(10001), " " + deep(10001)},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    frameLine(out, in);
    // Cutting the label to 40 bytes keeps a failure on the deeply nested rows readable.
    EXPECT_EQ(out, want) << in.substr(0, 40);
  }
}

namespace {
#if defined(_WIN32)
// Binary mode stops the C runtime from expanding "\n" to "\r\n", which would break the byte
// comparison. The size matters as well: the test writes everything before it reads, so the pipe
// must hold all the replies.
int makePipe(int fds[2]) { return _pipe(fds, 1 << 20, _O_BINARY); }
#else
int makePipe(int fds[2]) { return pipe(fds); }
#endif

// An Output whose descriptor is a pipe we read back.
struct Captured {
  // Output is given the bare descriptor number, while closing it stays with this struct, in take()
  // or the destructor.
  Captured() {
    EXPECT_EQ(makePipe(fds), 0);
    out = std::make_unique<Output>(fds[1]);
  }
  ~Captured() {
    close(fds[0]);
    // take() leaves -1 behind, so the write end is not closed a second time. A second close could
    // hit an unrelated descriptor that had reused the number.
    if (fds[1] >= 0) close(fds[1]);
  }
  // Returns all that was written, and can be used once. The write end must be closed first: while
  // it is open, read would block for more data instead of reporting the end, and the loop would
  // hang. Nothing may be written through out afterwards.
  std::string take() {
    close(fds[1]);
    fds[1] = -1;
    std::string s;
    char buf[4096];
    // read returns int on Windows and ssize_t elsewhere; the cast gives both one type. Zero and -1
    // both end the loop.
    int n;
    while ((n = static_cast<int>(read(fds[0], buf, sizeof buf))) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }
  int fds[2];
  std::unique_ptr<Output> out;
};
}  // namespace

TEST(WriteError, Replies) {
  Captured c;
  // The id is passed as raw JSON text, in the form extractRequestID returns it, so the number
  // stays a number in the reply.
  c.out->WriteError("7", -32000, "plain");
  // An empty id and the text null both come out as "id":null, so a reply is still written when the
  // request's id is not known.
  c.out->WriteError("", -32000, "no id");
  c.out->WriteError("null", -32000, "null id");
  c.out->WriteError("\"a<b\"", -32000, "quote \" and\nbreak");
  // A structured id is accepted too and loses its blanks: {"x": [1, 2]} is sent as {"x":[1,2]}.
  c.out->WriteError("{\"x\": [1, 2]}", 5, "m");
  // This id is not valid JSON and would spoil the reply around it, so the constant kFixedReply
  // goes out instead.
  c.out->WriteError("{bad", -32000, "unencodable id");
  c.out->WriteMessage("");  // an empty message writes nothing
  EXPECT_EQ(c.take(),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"plain"}})"
            "\n"
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"no id"}})"
            "\n"
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"null id"}})"
            "\n"
            R"({"jsonrpc":"2.0","id":"a\u003cb","error":{"code":-32000,"message":"quote \" and\nbreak"}})"
            "\n"
            R"({"jsonrpc":"2.0","id":{"x":[1,2]},"error":{"code":5,"message":"m"}})"
            "\n" +
                std::string(kFixedReply) + "\n");
  // Pins the length of the constant. The line break is not part of it, which is why the expected
  // text above adds one.
  EXPECT_EQ(kFixedReply.size(), 78u);
}

TEST(LineReader, SplitsGrowsAndBounds) {
  // Handed out in uneven pieces, so lines and CRLFs straddle reads.
  const std::string input = "a\r\n\r\n\r\r\n" + std::string(100000, 'b') + "\nlast\r";
  // The input holds five lines: "a", an empty one, a lone CR, the long run of b, and "last" with
  // no newline after it.
  size_t off = 0, piece = 0;
  auto read = [&](char* buf, size_t n, int*) -> std::ptrdiff_t {
    // Piece sizes start at 1, 7920 and 15839 bytes, capped by the room offered and by what is
    // left. Once the input is used up this gives 0, which the reader takes as the end.
    size_t k = std::min({n, input.size() - off, size_t{1} + (piece++ * 7919) % 40000});
    std::memcpy(buf, input.data() + off, k);
    off += k;
    return static_cast<std::ptrdiff_t>(k);
  };
  LineReader r;
  // Take comes before Ended because lines may still be buffered when the input ends; asking in the
  // other order could lose them. Fill runs just when no complete line is waiting.
  auto next = [&]() -> std::optional<std::string> {
    for (;;) {
      if (auto line = r.Take()) return std::string(*line);
      if (r.Ended()) return std::nullopt;
      r.Fill(read);
    }
  };
  EXPECT_EQ(r.Capacity(), kInitialLineBuffer);
  EXPECT_EQ(next(), "a");
  EXPECT_EQ(next(), "");
  // Only one CR belongs to the line ending, so "\r\r\n" leaves the other as content.
  EXPECT_EQ(next(), "\r");
  EXPECT_EQ(next(), std::string(100000, 'b'));
  // One doubling was enough for the 100000 bytes, and the buffer keeps its larger size after the
  // line has been taken.
  EXPECT_EQ(r.Capacity(), 2 * kInitialLineBuffer);
  // The end of input closes a line just as a newline does, and a trailing CR is dropped there too.
  EXPECT_EQ(next(), "last");
  EXPECT_EQ(next(), std::nullopt);
  // Reaching the end is not an error.
  EXPECT_FALSE(r.Err());

  // Nothing there yet is no error; a failed read is.
  LineReader failing;
  int calls = 0;
  // The first call reports that nothing is available yet and each later one a real failure, so the
  // order of the two Fill calls below matters.
  auto flaky = [&](char*, size_t, int* err) -> std::ptrdiff_t {
    *err = calls++ == 0 ? transport::net::kWouldBlock : EISDIR;
    return -1;
  };
  // A read that would block gives false and leaves the reader open for another try. The real
  // failure gives true and sets Err().
  EXPECT_FALSE(failing.Fill(flaky));
  EXPECT_FALSE(failing.Ended());
  EXPECT_TRUE(failing.Fill(flaky));
  ASSERT_TRUE(failing.Err());
  EXPECT_EQ(failing.Err()->Message(), "read stdin: is a directory");

  // A line must end within kMaxLine bytes.
  LineReader endless;
  // Fills all the room offered and never sends a newline, so the buffer has to grow until the
  // reader gives up. Without the bound the loop below would not end.
  auto bs = [](char* buf, size_t n, int*) -> std::ptrdiff_t {
    std::memset(buf, 'x', n);
    return static_cast<std::ptrdiff_t>(n);
  };
  while (!endless.Ended()) endless.Fill(bs);
  // The unfinished line is withheld, unlike "last" above, since input that ran past the bound must
  // not pass for a complete message.
  EXPECT_EQ(endless.Take(), std::nullopt);
  ASSERT_TRUE(endless.Err());
  // Growth stops at the bound itself and does not overshoot it by a last doubling.
  EXPECT_EQ(endless.Capacity(), kMaxLine);
}

TEST(RequestHeaders, AcceptAlwaysRoutingWhenPresent) {
  routing::Routing r;
  EXPECT_EQ(requestHeaders(r), (transport::Headers{{"Accept", "application/json, text/event-stream"}}));
  r.ProjectID = "p";
  // Checks just that a project id adds one header; its name and value are not pinned here.
  EXPECT_EQ(requestHeaders(r).size(), 2u);
}

TEST(Classify, SortsLines) {
  struct Case {
    const char* line;
    Message::Kind kind;
    // The raw id, so a string id keeps its quotes. An empty text doubles as the expectation that
    // hasId is false.
    const char* id;  // "" when none
    bool listen, cancel;
    // The raw id that a cancel points at, or "" when the line is not a usable cancel.
    const char* cancelled;
  };
  // A method with an id is a request, a method alone a notification, an id with a result or error
  // a response, and the rest Other, which still keeps an id if it has one. Member names match in
  // any letter case and method values are compared decoded, so subscriptions\/listen counts. The
  // listen flag needs a request; the cancel flag needs a notification whose params hold a
  // requestId.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", Message::Kind::Request, "1", false, false, ""},
      {R"({"method":"notifications/initialized"})", Message::Kind::Notification, "", false, false, ""},
      {R"({"id":"s1","result":{}})", Message::Kind::Response, "\"s1\"", false, false, ""},
      {R"({"id":"s1","error":{"code":1}})", Message::Kind::Response, "\"s1\"", false, false, ""},
      {R"({"id":"s1"})", Message::Kind::Other, "\"s1\"", false, false, ""},
      {R"({"result":{}})", Message::Kind::Other, "", false, false, ""},
      {"[1]", Message::Kind::Other, "", false, false, ""},
      {"not json", Message::Kind::Other, "", false, false, ""},
      {R"({"id":9,"method":"subscriptions/listen"})", Message::Kind::Request, "9", true, false, ""},
      {R"({"id":9,"method":"subscriptions\/listen"})", Message::Kind::Request, "9", true, false, ""},
      {R"({"method":"subscriptions/listen"})", Message::Kind::Notification, "", false, false, ""},
      {R"({"method":"notifications/cancelled","params":{"requestId":"a","reason":"x"}})",
       Message::Kind::Notification, "", false, true, "\"a\""},
      {R"({"METHOD":"notifications/cancelled","PARAMS":{"RequestID":7}})", Message::Kind::Notification, "", false,
       true, "7"},
      {R"({"method":"notifications/cancelled","params":{}})", Message::Kind::Notification, "", false, false, ""},
      {R"({"method":"notifications/cancelled","params":[1]})", Message::Kind::Notification, "", false, false, ""},
      // A request that merely carries the cancel's name is not a cancel.
      {R"({"id":1,"method":"notifications/cancelled","params":{"requestId":1}})", Message::Kind::Request, "1", false,
       false, ""},
  };
  // Shared by all rows, so a member left over from one line would show up as a wrong result in the
  // next.
  std::vector<json::Member> scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Message m = Classify(c.line, scratch);
    EXPECT_EQ(m.line, c.line);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.hasId, *c.id != '\0');
    EXPECT_EQ(m.id, c.id);
    EXPECT_EQ(m.listen, c.listen);
    EXPECT_EQ(m.cancel, c.cancel);
    EXPECT_EQ(m.cancelTarget, c.cancelled);
  }
}

// Each line finds its row by its kind and its exact, decoded method: a row
// for requests never applies to a notification of the same name.
TEST(Classify, FindsTheMethodsRule) {
  using Order = MethodRule::Order;
  using Key = MethodRule::NameKey;
  struct Case {
    const char* line;
    Order order;
    Key key;
    // In order, these stand for the rule's opensSession, sessionReady and paramHeaders, and for
    // the answer of SaysToolsChanged, which is worked out from the envelope and not from the rule.
    bool opens, ready, params, changed;
  };
  // The same name can give different rules: initialize is a Barrier as a request but a Fence as a
  // notification. Method values respect letter case, unlike member names, so "Initialize" falls
  // back to the plain Free rule, as do a method that is not a string, a response and text that is
  // not JSON.
  const Case cases[] = {
      {R"({"id":1,"method":"initialize","params":{}})", Order::Barrier, Key::None, true, false, false, false},
      {R"({"method":"initialize"})", Order::Fence, Key::None, false, false, false, false},
      {R"({"id":1,"method":"Initialize"})", Order::Free, Key::None, false, false, false, false},
      {R"({"method":"notifications\/initialized"})", Order::Fence, Key::None, false, true, false, false},
      {R"({"id":2,"method":"notifications/initialized"})", Order::Free, Key::None, false, false, false, false},
      {R"({"id":3,"method":"tools\u002fcall","params":{"name":"t"}})", Order::Free, Key::Name, false, false, true,
       false},
      {R"({"id":4,"method":"resources/read","params":{"uri":"u"}})", Order::Free, Key::Uri, false, false, false, false},
      {R"({"id":5,"method":7})", Order::Free, Key::None, false, false, false, false},
      {R"({"method":"notifications/tools/list_changed"})", Order::Fence, Key::None, false, false, false, true},
      {R"({"id":6,"result":{}})", Order::Free, Key::None, false, false, false, false},
      {"not json", Order::Free, Key::None, false, false, false, false},
  };
  std::vector<json::Member> scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The rule is dereferenced unchecked, so every line must get one, even "not json". The Message
    // is a temporary that is gone after this statement, so the rule has to live outside it.
    const MethodRule& r = *Classify(c.line, scratch).rule;
    EXPECT_EQ(r.order, c.order);
    EXPECT_EQ(r.nameKey, c.key);
    EXPECT_EQ(r.opensSession, c.opens);
    EXPECT_EQ(r.sessionReady, c.ready);
    EXPECT_EQ(r.paramHeaders, c.params);
    EXPECT_EQ(SaysToolsChanged(Envelope::Of(c.line, scratch)), c.changed);
  }
}

TEST(SameID, MatchesOneIdWrittenTwoWays) {
  EXPECT_TRUE(SameID("1", "1"));
  EXPECT_TRUE(SameID("\"a\"", "\"\\u0061\""));
  EXPECT_TRUE(SameID("1", "1"));
  // Integers are compared by value, so minus zero equals zero.
  EXPECT_TRUE(SameID("-0", "0"));
  // A number and a string are different ids even when their digits agree.
  EXPECT_FALSE(SameID("1", "\"1\""));
  EXPECT_FALSE(SameID("1", "2"));
  EXPECT_FALSE(SameID("\"a\"", "\"b\""));
  // Fractions get no such treatment: 1.5 and 1.50 count as two ids although their values are
  // equal.
  EXPECT_FALSE(SameID("1.5", "1.50"));
  EXPECT_FALSE(SameID("null", "0"));
}

TEST(Queue, DropsOnlyAWaitingRequest) {
  std::vector<json::Member> scratch;
  Queue q;
  q.Push(Classify(R"({"id":1,"method":"a"})", scratch));
  // The 2 here lies inside params and the line has no id of its own, so dropping request 2 must
  // pass it by.
  q.Push(Classify(R"({"method":"n","params":{"id":2}})", scratch));
  q.Push(Classify(R"({"id":"2","method":"b"})", scratch));
  size_t bytes = q.Bytes();
  EXPECT_FALSE(q.DropRequest("2"));  // the number 2 is not the string "2"
  EXPECT_TRUE(q.DropRequest("\"2\""));
  // A dropped message gives its bytes back at once, not when its turn to be popped would have
  // come.
  EXPECT_LT(q.Bytes(), bytes);
  // The first drop removed it, so there is nothing left to find.
  EXPECT_FALSE(q.DropRequest("\"2\""));
  // The messages around the dropped one keep their order.
  EXPECT_EQ(q.Pop().id, "1");
  EXPECT_EQ(q.Pop().kind, Message::Kind::Notification);
  EXPECT_TRUE(q.Empty());
  // Pushes, pops and the drop must balance exactly; a remainder would add up over the life of a
  // queue.
  EXPECT_EQ(q.Bytes(), 0u);
}

TEST(HeaderValue, PlainOrBase64) {
  // Text passes unchanged if it is printable ASCII, with blanks and tabs allowed inside but not at
  // the ends. Otherwise the whole value is encoded, not just the odd bytes. Line breaks are
  // covered by this, so a value cannot begin a header line of its own. A value that already looks
  // like the wrapper is encoded as well, or a receiver would decode text that was meant literally.
  const std::pair<std::string, std::string> cases[] = {
      {"us-west1", "us-west1"},
      {"Hello, 世界", "=?base64?SGVsbG8sIOS4lueVjA==?="},
      {" padded ", "=?base64?IHBhZGRlZCA=?="},
      // A host strips blanks at either end, so one there must be encoded.
      {"trailing ", "=?base64?dHJhaWxpbmcg?="},
      {"trailing\t", "=?base64?dHJhaWxpbmcJ?="},
      {" leading", "=?base64?IGxlYWRpbmc=?="},
      {"\tleading", "=?base64?CWxlYWRpbmc=?="},
      {"line1\nline2", "=?base64?bGluZTEKbGluZTI=?="},
      {"=?base64?literal?=", "=?base64?PT9iYXNlNjQ/bGl0ZXJhbD89?="},
      {"inner  blanks\tand tab", "inner  blanks\tand tab"},
      {"a\r\nX-Evil: 1", "=?base64?YQ0KWC1FdmlsOiAx?="},
      {std::string("nul\0", 4), "=?base64?bnVsAA==?="},
      {"del\x7f", "=?base64?ZGVsfw==?="},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HeaderValue(in), want) << in;
}

// Header lines from name and value pairs, as the tables read best.
struct H : std::string {
  // Makes H{} the empty text, which the tables use for "no header at all".
  H() = default;
  // Fields are joined in the order given, each ended by CR LF, so a comparison also checks the
  // order and the line endings.
  H(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    for (const auto& [k, v] : fields) append(k).append(": ").append(v).append("\r\n");
  }
};

TEST(MessageHeaders, FromTheLineAndTheNegotiatedVersion) {
  std::vector<json::Member> scratch;
  // An empty version means none has been agreed yet, and then no version header is written, as for
  // the initialize request below.
  auto headers = [&](const char* line, std::string_view negotiated = "") {
    return MessageHeaders(Classify(line, scratch), negotiated);
  };
  EXPECT_EQ(headers(R"({"id":1,"method":"initialize","params":{}})"), (H{{"Mcp-Method", "initialize"}}));
  // The name is read from params itself; the "name" inside arguments must not be picked up.
  EXPECT_EQ(headers(R"({"id":2,"method":"tools/call","params":{"name":"echo","arguments":{"name":"x"}}})", "2025-06-18"),
            (H{{"MCP-Protocol-Version", "2025-06-18"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "echo"}}));
  // For this method uri supplies the name and the "name" member is ignored. The ü is what forces
  // the encoding, as an inner blank alone would not.
  EXPECT_EQ(headers(R"({"id":3,"method":"resources/read","params":{"uri":"file:///a b/ü","name":"n"}})"),
            (H{{"Mcp-Method", "resources/read"}, {"Mcp-Name", "=?base64?ZmlsZTovLy9hIGIvw7w=?="}}));
  // Method and name are decoded from their JSON escapes before they become header values.
  EXPECT_EQ(headers(R"({"id":4,"method":"prompts\/get","params":{"name":"gr\u00fc\u00DF"}})"),
            (H{{"Mcp-Method", "prompts/get"}, {"Mcp-Name", "=?base64?Z3LDvMOf?="}}));
  // The message's own version wins over the negotiated one.
  EXPECT_EQ(headers(R"({"id":5,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
                    "2025-06-18"),
            (H{{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}}));
  // Only those three methods name something; a name that is not a string names nothing.
  EXPECT_EQ(headers(R"({"id":6,"method":"tools/list","params":{"name":"x"}})"), (H{{"Mcp-Method", "tools/list"}}));
  EXPECT_EQ(headers(R"({"id":7,"method":"tools/call","params":{"name":7}})"), (H{{"Mcp-Method", "tools/call"}}));
  EXPECT_EQ(headers(R"({"method":"notifications/initialized"})", "2025-06-18"),
            (H{{"MCP-Protocol-Version", "2025-06-18"}, {"Mcp-Method", "notifications/initialized"}}));
  // A response has no method, so just the version is left.
  EXPECT_EQ(headers(R"({"id":"s1","result":{}})", "2025-06-18"), (H{{"MCP-Protocol-Version", "2025-06-18"}}));
  // The method goes through the same encoding as the name, which keeps its line break out of the
  // header block.
  EXPECT_EQ(headers(R"({"id":8,"method":"x\r\ny"})"), (H{{"Mcp-Method", "=?base64?eA0KeQ==?="}}));
  EXPECT_EQ(headers(R"({"id":9,"method":7})"), H{});
  // Even a line that cannot be parsed carries the negotiated version.
  EXPECT_EQ(headers("not json", "2025-06-18"), (H{{"MCP-Protocol-Version", "2025-06-18"}}));
}

TEST(NegotiatedVersion, FromAnInitializeResult) {
  EXPECT_EQ(NegotiatedVersion(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{}}})"),
            "2025-06-18");
  // An error reply, a version that is not a string and unreadable text all give "", the value
  // MessageHeaders takes as no version agreed.
  EXPECT_EQ(NegotiatedVersion(R"({"id":1,"error":{"code":1,"message":"m"}})"), "");
  EXPECT_EQ(NegotiatedVersion(R"({"id":1,"result":{"protocolVersion":20250618}})"), "");
  EXPECT_EQ(NegotiatedVersion("not json"), "");
}

TEST(ToolHeaders, MirrorsAnnotatedArgumentsOfValidTools) {
  // Each tool after sql breaks one rule: an annotation below array items, two names that differ
  // just in letter case, a parameter of type number, and a blank in the header name.
  const std::string list = R"({"jsonrpc":"2.0","id":2,"result":{"tools":[
    {"name":"sql","inputSchema":{"type":"object","properties":{
      "region":{"type":"string","x-mcp-header":"Region"},
      "limit":{"type":"integer","x-mcp-header":"Limit"},
      "dry":{"type":"boolean","x-mcp-header":"Dry"},
      "opts":{"type":"object","properties":{"tenant":{"type":"string","x-mcp-header":"Tenant"}}},
      "query":{"type":"string"}}}},
    {"name":"in-items","inputSchema":{"type":"object","properties":{
      "a":{"type":"string","x-mcp-header":"A"},
      "list":{"type":"array","items":{"type":"object","properties":{"b":{"type":"string","x-mcp-header":"B"}}}}}}},
    {"name":"twice","inputSchema":{"properties":{"a":{"type":"string","x-mcp-header":"X"},"b":{"type":"string","x-mcp-header":"x"}}}},
    {"name":"number","inputSchema":{"properties":{"n":{"type":"number","x-mcp-header":"N"}}}},
    {"name":"badname","inputSchema":{"properties":{"n":{"type":"string","x-mcp-header":"N N"}}}}]}})";
  ToolHeaders t;
  t.Learn(list);
  EXPECT_EQ(t.Known(), 1u);  // only sql's annotations hold
  std::vector<json::Member> scratch;
  auto headers = [&](const std::string& line) {
    HeaderLines h;
    t.Append(Classify(line, scratch), h);
    return h;
  };
  // Nested arguments are reached along the schema's path, so opts.tenant yields Mcp-Param-Tenant.
  // The query argument has no annotation and is left out.
  EXPECT_EQ(headers(R"({"id":3,"method":"tools/call","params":{"name":"sql","arguments":{"region":"us-west1","limit":42,"dry":false,"opts":{"tenant":"Grüße"},"query":"x"}}})"),
            (H{{"Mcp-Param-Region", "us-west1"}, {"Mcp-Param-Limit", "42"}, {"Mcp-Param-Dry", "false"},
               {"Mcp-Param-Tenant", "=?base64?R3LDvMOfZQ==?="}}));
  // Absent, null, or not of its kind: no header.
  EXPECT_EQ(headers(R"({"id":4,"method":"tools/call","params":{"name":"sql","arguments":{"region":null,"limit":1.5,"opts":7}}})"),
            H{});
  // Integers only as far as a double holds every one exactly.
  const std::pair<const char*, std::string> integers[] = {
      {"9007199254740991", H{{"Mcp-Param-Limit", "9007199254740991"}}},
      {"-9007199254740991", H{{"Mcp-Param-Limit", "-9007199254740991"}}},
      {"9007199254740992", H{}},
      {"-9007199254740992", H{}},
  };
  // The limit is 2^53 - 1 either way. 9007199254740992 is 2^53, which a double cannot tell from
  // 2^53 + 1, so it gets no header.
  for (const auto& [n, want] : integers)
    EXPECT_EQ(headers(R"({"id":8,"method":"tools/call","params":{"name":"sql","arguments":{"limit":)" + std::string(n) + "}}}"),
              want)
        << n;
  // One bad annotation rules out the whole tool: "a" is sound by itself but is not mirrored
  // either.
  EXPECT_EQ(headers(R"({"id":5,"method":"tools/call","params":{"name":"in-items","arguments":{"a":"x"}}})"), H{});
  // Same params, different method: arguments are mirrored for tools/call, not for tools/list.
  EXPECT_EQ(headers(R"({"id":6,"method":"tools/list","params":{"name":"sql","arguments":{"region":"x"}}})"), H{});
  // A later list replaces what was known of a tool.
  t.Learn(R"({"result":{"tools":[{"name":"sql","inputSchema":{"properties":{}}}]}})");
  EXPECT_EQ(headers(R"({"id":7,"method":"tools/call","params":{"name":"sql","arguments":{"region":"x"}}})"), H{});
}

// A tool whose annotations break the rules is left out of the result the
// client sees, with the reason; the rest of the reply stays as it came.
TEST(ToolHeaders, ToolsWithBrokenAnnotationsAreLeftOutWithTheReason) {
  // Pairs a schema with the exact reason for leaving its tool out. The header name is quoted in
  // escaped form, so a line break in it cannot split the message. Control characters are reported
  // ahead of the general name check, and of two clashing names the later one is cited. The keyword
  // is recognised when written with an escape as well.
  const std::pair<std::string, std::string> broken[] = {
      {R"({"properties":{"a":{"type":"string","x-mcp-header":""}}})", "x-mcp-header is empty"},
      {R"({"properties":{"a":{"type":"string","x-mcp-header":"A B"}}})", R"(x-mcp-header "A B" is not a header field name)"},
      {R"({"properties":{"a":{"type":"string","x-mcp-header":"A:"}}})", R"(x-mcp-header "A:" is not a header field name)"},
      {R"({"properties":{"a":{"type":"string","x-mcp-header":"A\r\nB"}}})", R"(x-mcp-header "A\r\nB" contains control characters)"},
      {R"({"properties":{"a":{"type":"string","x-mcp-header":7}}})", "x-mcp-header is not a string"},
      {R"({"properties":{"a":{"type":"string","x-mcp-header":"Id"},"b":{"type":"string","x-mcp-header":"ID"}}})",
       R"(x-mcp-header "ID" is not unique (letter case aside))"},
      {R"({"properties":{"a":{"type":"number","x-mcp-header":"N"}}})",
       R"(x-mcp-header "N" is on a parameter of type "number", not a string, integer or boolean)"},
      {R"({"properties":{"a":{"type":"number","x-mcp-\u0068eader":"N"}}})",
       R"(x-mcp-header "N" is on a parameter of type "number", not a string, integer or boolean)"},
      {R"({"properties":{"a":{"x-mcp-header":"N"}}})", R"(x-mcp-header "N" is on a parameter of no type, not a string, integer or boolean)"},
      {R"({"properties":{"a":{"type":["string","integer"],"x-mcp-header":"N"}}})",
       R"(x-mcp-header "N" is on a parameter of other types, not a string, integer or boolean)"},
      {R"({"properties":{"a":{"type":"object","x-mcp-header":"N","properties":{}}}})",
       R"(x-mcp-header "N" is on a parameter of type "object", not a string, integer or boolean)"},
      {R"({"type":"string","x-mcp-header":"Root"})", R"(x-mcp-header "Root" is not on a property reached through properties alone)"},
      {R"({"properties":{"l":{"type":"array","items":{"type":"string","x-mcp-header":"I"}}}})",
       R"(x-mcp-header "I" is not on a property reached through properties alone)"},
      {R"({"properties":{"l":{"type":"array","items":{"properties":{"b":{"type":"string","x-mcp-header":"I"}}}}}})",
       R"(x-mcp-header "I" is not on a property reached through properties alone)"},
      {R"({"anyOf":[{"properties":{"b":{"type":"string","x-mcp-header":"C"}}}]})",
       R"(x-mcp-header "C" is not on a property reached through properties alone)"},
      {R"({"properties":{"r":{"$ref":"#/$defs/R"}},"$defs":{"R":{"type":"string","x-mcp-header":"D"}}})",
       R"(x-mcp-header "D" is not on a property reached through properties alone)"},
      // The first fault in reading order, a type after its annotation too.
      {R"({"properties":{"a":{"x-mcp-header":"A","properties":{"b":{"x-mcp-header":""}},"type":"number"}}})",
       R"(x-mcp-header "A" is on a parameter of type "number", not a string, integer or boolean)"},
      {R"({"properties":{"a":{"x-mcp-header":"A","properties":{"b":{"type":"string","x-mcp-header":"a"}},"type":"string"}}})",
       R"(x-mcp-header "a" is not unique (letter case aside))"},
  };
  // Sound: nullable, a property named like the keyword, the keyword in a
  // description or a default, nested properties.
  const std::string sound[] = {
      R"({"properties":{"a":{"type":["string","null"],"x-mcp-header":"A"}}})",
      R"({"properties":{"x-mcp-header":{"type":"object"},"b":{"type":"string","description":"\"x-mcp-header\""}}})",
      R"({"properties":{"a":{"type":"object","default":{"x-mcp-header":"D"}}}})",
      R"({"properties":{"o":{"type":"object","properties":{"t":{"type":"boolean","x-mcp-header":"T"}}}}})",
      R"({"type":"object"})",
      R"({"properties":{"a":{"x-mcp-header":"A","type":"integer"}}})",
  };
  // list is what the server sends, and kept is the part that must survive. Both are built from the
  // same tool text, so any reformatting of a kept tool would show.
  std::string list, kept;
  for (size_t i = 0; i < std::size(broken); ++i)
    list += R"({"name":"bad)" + std::to_string(i) + R"(","inputSchema":)" + broken[i].first + "},";
  for (size_t i = 0; i < std::size(sound); ++i) {
    std::string tool = R"({"name":"ok)" + std::to_string(i) + R"(", "inputSchema": )" + sound[i] + "}";
    list += tool + ",";
    // The broken tools come first, so the first survivor must lose the comma before it. That is
    // why kept puts its commas in front of each later tool.
    kept += (i ? "," : "") + tool;
  }
  list += R"({"name":"last"})";
  kept += R"(,{"name":"last"})";
  const std::string head = R"({"jsonrpc":"2.0","id":2,"result":{"nextCursor":"n", "tools": [)";
  const std::string tail = R"(] ,"_meta":{}}})";
  ToolHeaders t;
  std::vector<ToolHeaders::Rejection> rejected;
  std::string out;
  t.Learn(head + list + tail, &rejected, &out);
  // Whitespace and order outside the array as they came.
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":2,"result":{"nextCursor":"n", "tools": [)" + kept + tail);
  // Stops the test on a wrong count, since the loop below indexes rejected by the length of
  // broken.
  ASSERT_EQ(rejected.size(), std::size(broken));
  for (size_t i = 0; i < std::size(broken); ++i) {
    EXPECT_EQ(rejected[i].tool, "bad" + std::to_string(i));
    EXPECT_EQ(rejected[i].reason, broken[i].second) << broken[i].first;
  }
  // Known counts tools with headers to send. The other sound ones have no annotation that applies,
  // so they stay in the reply without being counted.
  EXPECT_EQ(t.Known(), 3u);  // ok0, ok3 and ok5
  // Being current does not depend on having headers: it holds for a rejected tool and for one
  // without a schema, but not for a name that was never listed.
  EXPECT_TRUE(t.Current("bad0"));
  EXPECT_TRUE(t.Current("last"));
  EXPECT_FALSE(t.Current("never"));
  // Marks what was learned as out of date, so even a listed tool is no longer current until
  // another list is learned.
  t.Changed();
  EXPECT_FALSE(t.Current("last"));

  // Nothing to leave out: nothing given back.
  rejected.clear();
  // A marker to show that the output is not written when no tool is left out. A caller must then
  // go on using the original text.
  out = "untouched";
  t.Learn(R"({"result":{"tools":[{"name":"ok","inputSchema":{"properties":{"a":{"type":"string","x-mcp-header":"A"}}}}]}})",
          &rejected, &out);
  EXPECT_TRUE(rejected.empty());
  EXPECT_EQ(out, "untouched");
  EXPECT_TRUE(t.Current("last"));  // listed again since the change

  // All left out: an empty array.
  t.Learn(R"({"result":{"tools":[{"name":"x","inputSchema":{"properties":{"a":{"x-mcp-header":""}}}}]}})", &rejected, &out);
  EXPECT_EQ(out, R"({"result":{"tools":[]}})");
}

// A schema is walked 64 levels deep. Below that only an annotation makes the
// tool wrong: one too deep to check; the rest of a deep schema is checked and
// learned as usual, escapes or not.
TEST(ToolHeaders, ADeepSchemaIsLeftOutOnlyForAnAnnotationTooDeep) {
  const auto nest = kalvorn::test::NestedSchema;
  const std::string header = R"({"type":"string","x-mcp-header":"Deep"})";
  const std::string escaped = R"({"type":"string","x-mcp-\u0068eader":"Deep"})";
  // Holds the keyword as part of a description, next to an escape, so a plain text search of the
  // deep part would wrongly reject it.
  const std::string plain = R"({"type":"string","description":"caf\u00e9 x-mcp-header"})";
  const std::string tooDeep = "its input schema is nested too deeply";
  // An empty reason means the tool is kept. An annotation at level 64 is still checked, one at 65
  // is too deep, and 300 levels without one are fine. The last two rows place a shallow property
  // beside such a deep one, where its fault must still be found or its header still learned.
  const std::pair<std::string, std::string> cases[] = {
      {nest(64, header), ""},
      {nest(65, header), tooDeep},
      {nest(65, escaped), tooDeep},
      {R"({"anyOf":[)" + nest(70, header) + "]}", tooDeep},
      {nest(300, plain), ""},
      {R"({"properties":{"deep":)" + nest(300, plain) + R"(,"n":{"type":"number","x-mcp-header":"N"}}})",
       R"(x-mcp-header "N" is on a parameter of type "number", not a string, integer or boolean)"},
      {R"({"properties":{"deep":)" + nest(300, plain) + R"(,"r":{"type":"string","x-mcp-header":"Region"}}})", ""},
  };
  std::string list = R"({"result":{"tools":[)";
  for (size_t i = 0; i < std::size(cases); ++i)
    list += std::string(i ? "," : "") + R"({"name":"t)" + std::to_string(i) + R"(","inputSchema":)" + cases[i].first + "}";
  list += "]}}";
  ToolHeaders t;
  std::vector<ToolHeaders::Rejection> rejected;
  std::string kept;
  t.Learn(list, &rejected, &kept);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = "t" + std::to_string(i);
    // Looked up by name, because kept tools leave no entry and the indexes of cases and rejected
    // drift apart.
    auto r = std::find_if(rejected.begin(), rejected.end(), [&](const auto& r) { return r.tool == name; });
    EXPECT_EQ(r == rejected.end() ? "" : r->reason, cases[i].second) << name;
    // Each tool must be either rejected or kept, never both and never neither.
    EXPECT_EQ(kept.find(R"({"name":")" + name + '"') != std::string::npos, cases[i].second.empty()) << name;
  }
  // What was kept is learned, at the deepest level walked too.
  std::vector<json::Member> scratch;
  auto headers = [&](const std::string& tool, const std::string& args) {
    HeaderLines h;
    t.Append(Classify(R"({"id":1,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + args + "}}",
                      scratch),
             h);
    return h;
  };
  std::string args = R"("v")";
  // Wraps the value in 64 objects to match the 64 schema levels of t0, so Append has to walk down
  // to the deepest one.
  for (int i = 0; i < 64; ++i) args = R"({"p":)" + args + "}";
  EXPECT_EQ(headers("t0", args), (H{{"Mcp-Param-Deep", "v"}}));
  EXPECT_EQ(headers("t6", R"({"r":"eu"})"), (H{{"Mcp-Param-Region", "eu"}}));
}

// One result naming more tools than the bound: all are checked, the first
// kMaxTools learned.
TEST(ToolHeaders, OneLongListIsLearnedUpToTheBound) {
  const size_t bound = ToolHeaders::kMaxTools;
  std::string tools;
  // Ten more than can be learned. The broken tool is added after all of them, so its rejection
  // proves that checking goes on past the bound.
  for (size_t i = 0; i < bound + 10; ++i)
    tools += R"({"name":"t)" + std::to_string(i) + R"(","inputSchema":{"properties":{"a":{"type":"string","x-mcp-header":"A"}}}},)";
  ToolHeaders t;
  std::vector<ToolHeaders::Rejection> rejected;
  std::string kept;
  t.Learn(R"({"result":{"tools":[)" + tools + R"({"name":"bad","inputSchema":{"properties":{"a":{"x-mcp-header":""}}}}]}})",
          &rejected, &kept);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].tool, "bad");
  // Removes the comma that led to the broken tool, which must vanish along with it. All the others
  // stay in the reply, including the ten that were not learned.
  tools.pop_back();
  EXPECT_EQ(kept, R"({"result":{"tools":[)" + tools + "]}}");
  EXPECT_EQ(t.Known(), bound);
  EXPECT_TRUE(t.Current("t0"));
  EXPECT_TRUE(t.Current("t" + std::to_string(bound - 1)));
  // Indexes start at zero, so this is the first tool past the bound. It is not current, and a call
  // to it gets no headers.
  EXPECT_FALSE(t.Current("t" + std::to_string(bound)));
  std::vector<json::Member> scratch;
  auto headers = [&](size_t i) {
    HeaderLines h;
    t.Append(Classify(R"({"id":1,"method":"tools/call","params":{"name":"t)" + std::to_string(i) + R"(","arguments":{"a":"x"}}})",
                      scratch),
             h);
    return h;
  };
  EXPECT_EQ(headers(0), (H{{"Mcp-Param-A", "x"}}));
  EXPECT_EQ(headers(bound), H{});
  // The next list starts afresh.
  t.Learn(R"({"result":{"tools":[{"name":"u"}]}})");
  // A tool without a schema takes a place too, and the earlier list no longer counts.
  EXPECT_TRUE(t.Current("u"));
  EXPECT_FALSE(t.Current("t0"));
}

TEST(ToolHeaders, NextCursorIsTheRawString) {
  // The cursor keeps its quotes and escapes, so it can be put into a further request as it is,
  // without being encoded again.
  EXPECT_EQ(NextCursor(R"({"result":{"tools":[],"nextCursor":"a\"b"}})"), std::optional<std::string_view>(R"("a\"b")"));
  // A cursor that is not a string is treated as absent.
  EXPECT_EQ(NextCursor(R"({"result":{"tools":[],"nextCursor":7}})"), std::nullopt);
  EXPECT_EQ(NextCursor(R"({"result":{"tools":[]}})"), std::nullopt);
  EXPECT_EQ(NextCursor("not json"), std::nullopt);
}
