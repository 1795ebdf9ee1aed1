// The tools a host lists, through the bridge: tools whose x-mcp-header
// annotations break the rules are left out of what the client sees, and a
// call the host refuses for headers the bridge could not know yet is cured
// by listing the tools, unseen, and sending it once more.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/process.h"
#include "support/test_host.h"
#include "support/text.h"

using namespace kalvorn::test;
using namespace std::chrono_literals;

namespace {

// HOME is the test's temporary directory, so nothing in the real home of whoever runs the tests
// can affect the outcome; port and token are handed over in the environment.
std::map<std::string, std::string> envFor(uint16_t port, const std::string& home) {
  return {{"HOME", home}, {"KALVORN_API_PORT", std::to_string(port)}, {"KALVORN_API_TOKEN", "t"}};
}

// The body must already be framed as events ("data: ..." and a blank line); only the content type
// is added here.
Reply stream(const std::string& body) { return Answer(200, body, "text/event-stream"); }

const std::string kList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

// Both arguments are pasted in unescaped, so they must already be valid JSON text. No spaces are
// added, because the tests compare whole lines byte for byte.
std::string tool(const std::string& name, const std::string& schema) {
  return R"({"name":")" + name + R"(","inputSchema":)" + schema + "}";
}

// `more` lands inside the result, right after the tools array, so it must bring its own leading
// comma: ,"nextCursor":"p2" gives {"tools":[...],"nextCursor":"p2"}.
std::string listReply(const std::string& id, const std::string& tools, const std::string& more = "") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"tools":[)" + tools + "]" + more + "}}";
}

}  // namespace

TEST(ToolList, BrokenAnnotationsLeaveTheirToolOutAndTheRestAsItCame) {
  struct Broken {
    // `reason` is the exact text expected on stderr after the tool's name, up to the end of the
    // line.
    std::string name, schema, reason;
  };
  // Each schema breaks one rule. In "twice", R and r collide because header names ignore case, and
  // the second one is reported. In "control", the raw string keeps \n as a JSON escape, and the
  // log must show it escaped too, so that the message stays on one line.
  const Broken broken[] = {
      {"empty", R"({"properties":{"a":{"type":"string","x-mcp-header":""}}})", "x-mcp-header is empty"},
      {"spaced", R"({"properties":{"a":{"type":"string","x-mcp-header":"A B"}}})",
       R"(x-mcp-header "A B" is not a header field name)"},
      {"control", R"({"properties":{"a":{"type":"string","x-mcp-header":"A\nB"}}})",
       R"(x-mcp-header "A\nB" contains control characters)"},
      {"twice", R"({"properties":{"a":{"type":"string","x-mcp-header":"R"},"b":{"type":"integer","x-mcp-header":"r"}}})",
       R"(x-mcp-header "r" is not unique (letter case aside))"},
      {"number", R"({"properties":{"a":{"type":"number","x-mcp-header":"N"}}})",
       R"(x-mcp-header "N" is on a parameter of type "number", not a string, integer or boolean)"},
      {"items", R"({"properties":{"l":{"type":"array","items":{"type":"string","x-mcp-header":"I"}}}})",
       R"(x-mcp-header "I" is not on a property reached through properties alone)"},
      {"oneOf", R"({"oneOf":[{"properties":{"a":{"type":"string","x-mcp-header":"O"}}}]})",
       R"(x-mcp-header "O" is not on a property reached through properties alone)"},
  };
  const std::string sql = tool("sql", R"({"type":"object","properties":{"region":{"type":"string","x-mcp-header":"Region"},"q":{"type":"string"}}})");
  const std::string plain = tool("plain", R"({"type":"object"})");
  std::string all = sql;
  // The broken tools sit side by side between two sound ones, so cutting them out must leave
  // exactly one comma between "sql" and "plain".
  for (const auto& b : broken) all += "," + tool(b.name, b.schema);
  all += "," + plain;
  const std::string sent = listReply("1", all, R"(,"nextCursor":"p2")");
  // The cursor has to survive the filtering, or the client could not ask for the next page.
  const std::string expected = listReply("1", sql + "," + plain, R"(,"nextCursor":"p2")");
  // Sound results, relayed byte for byte: key order, escapes, numbers as written.
  const std::string sound = R"({"jsonrpc":"2.0","result":{"tools":[)" + sql + "," + plain +
                            R"(],"_meta":{"k":[2.50,"\u00e9\/"]}},"id":2})";

  TempDir home;
  for (bool asStream : {false, true}) {
    SCOPED_TRACE(asStream ? "as an event stream" : "as a JSON body");
    auto answer = [&](const std::string& body) {
      return asStream ? stream("data: " + body + "\n\n") : Answer(200, body);
    };
    TestHost host([&](const RecordedRequest& r) {
      if (has(r.body, "tools/call")) return Answer(200, R"({"jsonrpc":"2.0","id":3,"result":{"content":[]}})");
      // The request's id picks the reply: the listing with id 2 gets the sound result, the one
      // with id 1 the mixed result.
      return answer(has(r.body, "\"id\":2") ? sound : sent);
    });
    Child c(KALVORN_BIN, {"mcp"}, envFor(host.port(), home.path()));
    c.write(kList + "\n");
    auto line = c.readLine(60s);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, expected);
    c.write(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n");
    line = c.readLine(60s);
    ASSERT_TRUE(line);
    // Nothing is left out here, so the text must not change at all. Parsing and writing it again
    // could turn 2.50 into 2.5 or \/ into /, and this would catch it.
    EXPECT_EQ(*line, sound);
    // The sound tool's annotation is in use.
    c.write(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"sql","arguments":{"region":"eu","q":"x"}}})" "\n");
    ASSERT_TRUE(c.readLine(60s));
    c.closeStdin();
    EXPECT_EQ(c.wait(30s), 0);
    // The call is the last request the host received. Its "region" argument is annotated as
    // Region, so "eu" is repeated in Mcp-Param-Region; "q" has no annotation.
    EXPECT_EQ(host.requests().back().header("Mcp-Param-Region"), "eu");
    const std::string log = c.stderrText();
    for (const auto& b : broken) {
      // The closing newline pins the end of the reason, so a longer message does not match. The
      // count of one also shows that the second listing, which has no broken tool, adds no report.
      std::string want = "tool \"" + b.name + "\" left out of the tools/list result: " + b.reason + "\n";
      EXPECT_EQ(count(log, want), 1u) << want << log;
    }
    EXPECT_FALSE(has(log, "\"sql\" left out")) << log;
  }
}

// A host that wants the region of tool "lookup" in a header, and lists its
// tools in two pages, the tool on the second.
struct Strict {
  bool always = false;  // refuses every call, headers or not
  bool keepOpen = false;  // the second page's stream stays open after its reply
  // The answer depends on the request and the two flags alone, with no count of earlier calls, so
  // a cure can only come from the header itself.
  Reply operator()(const RecordedRequest& r) const {
    if (has(r.body, "\"tools/list\"")) {
      // The bridge's own ids: "id" comes first, then "method".
      size_t from = r.body.find("\"id\":") + 5, to = r.body.find(",\"method\"");
      // The id is copied as written, with its quotes if it is a string, so the reply matches in
      // either form: "id":7,"method" gives 7. If the method comes before the id, the result is
      // null.
      std::string id = to > from ? r.body.substr(from, to - from) : "null";
      // The first page lacks "lookup", so a bridge that stopped here would never learn which
      // header the call needs.
      if (!has(r.body, "\"cursor\":\"p2\"")) return Answer(200, listReply(id, tool("other", "{}"), R"(,"nextCursor":"p2")"));
      // A notification comes before the reply, so the bridge must read past a message that is not
      // its answer, and must not pass it on to the client.
      std::string events = "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\n\ndata: " +
                           listReply(id, tool("lookup", R"({"type":"object","properties":{"region":{"type":"string","x-mcp-header":"Region"}}})")) +
                           "\n\n";
      if (!keepOpen) return stream(events);
      Reply open;
      // The head is written by hand without a length, so nothing but the reply event tells the
      // reader that its answer is complete. The repeated lines start with a colon, which makes
      // them event-stream comments that carry no data.
      open.then("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n" + events);
      open.repeat = ": still here\n\n";
      open.repeatGap = 200ms;
      return open;
    }
    if (always || r.header("Mcp-Param-Region") != "eu")
      return Answer(400, R"({"jsonrpc":"2.0","id":5,"error":{"code":-32020,"message":"Header mismatch: Mcp-Param-Region header is missing"}})");
    return Answer(200, R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"found"}]}})");
  }
};

TEST(ToolList, AHeaderMismatchIsCuredOnceAndUnseen) {
  // No initialize precedes this call, so its _meta is the only place where the client names a
  // protocol version.
  const std::string call =
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"},"name":"lookup","arguments":{"region":"eu"}}})";
  TempDir home;
  const std::pair<Strict, const char*> cases[] = {
      {{false, false}, "cured"},
      {{false, true}, "cured, the listing's stream kept open after its reply"},
      {{true, false}, "refused again: relayed"},
  };
  for (const auto& [strict, what] : cases) {
    SCOPED_TRACE(what);
    const bool always = strict.always;
    TestHost host([&](const RecordedRequest& r) { return strict(r); });
    Child c(KALVORN_BIN, {"mcp"}, envFor(host.port(), home.path()));
    c.write(call + "\n");
    auto line = c.readLine(60s);
    ASSERT_TRUE(line);
    if (always)
      EXPECT_EQ(*line, R"({"jsonrpc":"2.0","id":5,"error":{"code":-32020,"message":"Header mismatch: Mcp-Param-Region header is missing"}})");
    else
      EXPECT_EQ(*line, R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"found"}]}})");
    c.closeStdin();
    EXPECT_EQ(c.wait(30s), 0);
    // The bridge has exited by now, so a listing reply or notification that had leaked to the
    // client would still be found here.
    EXPECT_FALSE(c.readLine(5s)) << "only the answer reaches the client";
    // The call, the two pages, the call again with its header.
    auto seen = host.requests();
    // Four holds for the host that refuses again as well: the second refusal starts neither
    // another listing nor a third call.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].body, call);
    EXPECT_EQ(seen[0].header("Mcp-Param-Region"), "");
    for (int i : {1, 2}) {
      EXPECT_EQ(seen[i].header("Mcp-Method"), "tools/list");
      // The bridge's own listings must speak the version of the call they serve, in the body as
      // well as in the header.
      EXPECT_TRUE(has(seen[i].body, R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})")) << seen[i].body;
      EXPECT_EQ(seen[i].header("MCP-Protocol-Version"), "2026-07-28");
    }
    EXPECT_FALSE(has(seen[1].body, "cursor"));
    EXPECT_TRUE(has(seen[2].body, R"("cursor":"p2")"));
    // The body is sent again unchanged; what differs from the first attempt is the added header.
    EXPECT_EQ(seen[3].body, call);
    EXPECT_EQ(seen[3].header("Mcp-Param-Region"), "eu");
  }
}

// A deep schema is walked 64 levels down; below, only an annotation, which
// could not be checked, leaves its tool out, whatever escapes the text has.
TEST(ToolList, ADeepSchemaLeavesItsToolOutOnlyForAnAnnotationTooDeep) {
  const auto nest = kalvorn::test::NestedSchema;
  const std::string header = R"({"type":"string","x-mcp-header":"Edge"})";
  const std::string deep = tool("deep", nest(200, R"({"type":"string","description":"caf\u00e9"})"));
  const std::string edge = tool("edge", nest(64, header));
  // 64 and 65 levels stand on either side of the limit, so a limit off by one in either direction
  // fails the test.
  const std::string below = tool("below", nest(65, header));
  std::string args = R"("v")";
  // The arguments mirror the schema of "edge": 64 wrappers named "p" around "v", so the annotated
  // value lies as deep as its annotation.
  for (int i = 0; i < 64; ++i) args = R"({"p":)" + args + "}";
  const std::string call = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"edge","arguments":)" + args + "}}";

  TempDir home;
  TestHost host([&](const RecordedRequest& r) {
    if (has(r.body, "tools/call")) return Answer(200, R"({"jsonrpc":"2.0","id":2,"result":{"content":[]}})");
    return Answer(200, listReply("1", deep + "," + edge + "," + below));
  });
  Child c(KALVORN_BIN, {"mcp"}, envFor(host.port(), home.path()));
  c.write(kList + "\n");
  auto line = c.readLine(60s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, listReply("1", deep + "," + edge));
  c.write(call + "\n");
  ASSERT_TRUE(c.readLine(60s));
  c.closeStdin();
  EXPECT_EQ(c.wait(30s), 0);
  // Keeping "edge" in the list is not enough: its annotation must also be used, with the value
  // fetched from 64 levels down.
  EXPECT_EQ(host.requests().back().header("Mcp-Param-Edge"), "v");
  const std::string log = c.stderrText();
  // One report in all, so "deep" and "edge" were not complained about either; the next check ties
  // that report to "below".
  EXPECT_EQ(count(log, "left out"), 1u) << log;
  EXPECT_TRUE(has(log, "tool \"below\" left out of the tools/list result: its input schema is nested too deeply\n")) << log;
}
