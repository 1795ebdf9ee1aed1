#include "mcpcmd/envelope.h"
#include "mcpcmd/headers.h"
#include "mcpcmd/tool_headers.h"
#include "mcpcmd/message.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "unit/bridge_rig.h"

using namespace kalvorn;
using namespace kalvorn::mcpcmd;
using namespace kalvorn::mcpcmd::rig;

namespace {

// Full scans `f` costs, printed as the figure they are.
template <class F>
uint64_t scans(const char* what, F&& f) {
  uint64_t before = json::FullScans();
  f();
  uint64_t n = json::FullScans() - before;
  std::printf("full scans per %s: %llu\n", what, static_cast<unsigned long long>(n));
  return n;
}

}  // namespace

// Everything the bridge reads of a line (its kind, the Mcp-* headers, the
// Mcp-Param-* values) comes from the one scan of it.
TEST(Envelope, AnAnnotatedCallIsScannedOnce) {
  ToolHeaders t;
  t.Learn(R"({"id":1,"result":{"tools":[{"name":"sql","inputSchema":{"type":"object","properties":{
      "region":{"type":"string","x-mcp-header":"Region"},
      "limit":{"type":"integer","x-mcp-header":"Limit"},
      "dry":{"type":"boolean","x-mcp-header":"Dry"}}}}]}})");
  ASSERT_EQ(t.Known(), 1u);
  const std::string line =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"},)"
      R"("name":"sql","arguments":{"region":"eu","limit":5,"dry":true}}})";
  std::vector<json::Member> scratch;
  HeaderLines h;
  uint64_t n = scans("annotated tools/call", [&] {
    Message m = Classify(line, scratch);
    AppendMessageHeaders(h, m, "", "");
    t.Append(m, h);
  });
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(h,
            "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\nMcp-Name: sql\r\n"
            "Mcp-Param-Region: eu\r\nMcp-Param-Limit: 5\r\nMcp-Param-Dry: true\r\n");
}

// What tells a message's kind matches letter case aside; what the bridge
// takes out of its content matches exactly. The last member of a name counts.
TEST(Envelope, KeyRule) {
  std::vector<json::Member> scratch;
  struct Case {
    const char* text;
    const char* id;          // folded
    const char* exactId;
    unsigned exactIds;
    const char* arguments;   // exact, in the exact params
    const char* meta;        // folded, in the folded params
    const char* exactMeta;   // exact, in the exact params
  } cases[] = {
      {R"({"id":1,"ID":2,"params":{"arguments":{"a":1},"_META":{"m":1}}})", "2", "1", 1, R"({"a":1})", R"({"m":1})", ""},
      {R"({"id":1,"id":3,"params":{"arguments":1,"arguments":2,"_meta":{},"_meta":{"x":0}}})", "3", "3", 2, "2",
       R"({"x":0})", R"({"x":0})"},
      // A "Params" after "params": the kind is told from the later one, the
      // content taken from the exact one.
      {R"({"Id":1,"params":{"arguments":{"e":1},"_meta":{"e":1}},"Params":{"arguments":{"f":1},"_meta":{"f":1}}})", "1", "",
       0, R"({"e":1})", R"({"f":1})", R"({"e":1})"},
      {R"({"Params":{"arguments":{"f":1}}})", "", "", 0, "", "", ""},
      {R"([1,2])", "", "", 0, "", "", ""},
      {R"({"id":1)", "", "", 0, "", "", ""},
  };
  for (const auto& c : cases) {
    Envelope e = Envelope::Of(c.text, scratch);
    EXPECT_EQ(e.id(), c.id) << c.text;
    EXPECT_EQ(e.get(e.spans().id.exact), c.exactId) << c.text;
    EXPECT_EQ(e.spans().ids, c.exactIds) << c.text;
    EXPECT_EQ(e.arguments(), c.arguments) << c.text;
    About about;
    Read(c.text, scratch, &about);
    EXPECT_EQ(std::string_view(c.text).substr(about.meta.off, about.meta.len), c.meta) << c.text;
    EXPECT_EQ(e.exactMeta(), c.exactMeta) << c.text;
  }
}

// A relayed tools/list: its line read once, its answer read once for the
// reply check and the annotations both, plain or as an event.
TEST(Envelope, ARelayedToolListIsScannedOnceEachWay) {
  const std::string list =
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"a","inputSchema":{"type":"object","properties":{}}},)"
      R"({"name":"b","inputSchema":{"properties":{"r":{"type":"string","x-mcp-header":"R"}}}}]}})";
  const std::pair<const char*, Outcome> answers[] = {{"plain", reply(list)}, {"event", events("data: " + list + "\n\n")}};
  for (const auto& [name, answer] : answers) {
    SCOPED_TRACE(name);
    Rig r;
    r.ex.host = [&](const Attempt&) { return answer; };
    uint64_t n = scans(name[0] == 'p' ? "relayed tools/list, plain (line and answer)"
                                      : "relayed tools/list, event (line and answer)",
                       [&] { r.line(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"); });
    EXPECT_EQ(r.lines(), std::vector<std::string>{list});
    EXPECT_EQ(r.b.tools().Known(), 1u);
    EXPECT_EQ(n, 2u);
  }
}

// Each edit gives a text that reads back as asked for, with the rest as it
// was, and reads nothing again to make it.
TEST(Envelope, EditsSpliceTheSpans) {
  std::vector<json::Member> scratch;
  struct Case {
    const char* text;
    std::string (*edit)(const Envelope&, std::vector<json::Member>&);
    const char* want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})",
       [](const Envelope& e, auto&) { return e.WithID(OwnID("tools", 3)); },
       R"({"jsonrpc":"2.0","id":"kalvorn-tools-3","method":"ping"})"},
      {R"({"id":1,"ID":2})", [](const Envelope& e, auto&) { return e.WithID("9"); }, R"({"id":1,"ID":9})"},
      {R"({"method":"ping"})", [](const Envelope& e, auto&) { return e.WithID("9"); }, R"({"method":"ping"})"},
      {R"({"id":1,"params":{"_meta":{"a":1},"x":2}})", [](const Envelope& e, auto& s) { return e.WithMeta(R"("b":2)", s); },
       R"({"id":1,"params":{"_meta":{"a":1,"b":2},"x":2}})"},
      {R"({"id":1,"params":{"_meta":{ }}})", [](const Envelope& e, auto& s) { return e.WithMeta(R"("a":2)", s); },
       R"({"id":1,"params":{"_meta":{ "a":2}}})"},
      {R"({"id":1,"params":{"_meta":null}})", [](const Envelope& e, auto& s) { return e.WithMeta(R"("a":2)", s); },
       R"({"id":1,"params":{"_meta":{"a":2}}})"},
      {R"({"id":1,"params":{"x":1}})", [](const Envelope& e, auto& s) { return e.WithMeta(R"("a":2)", s); },
       R"({"id":1,"params":{"x":1,"_meta":{"a":2}}})"},
      {R"({"id":1,"params":{}})", [](const Envelope& e, auto& s) { return e.WithMeta(R"("a":2)", s); },
       R"({"id":1,"params":{"_meta":{"a":2}}})"},
      {R"({"id":1,"params":[1]})", [](const Envelope& e, auto& s) { return e.WithMeta(R"("a":2)", s); },
       R"({"id":1,"params":{"_meta":{"a":2}}})"},
      {" {\"id\":1} \n", [](const Envelope& e, auto& s) { return e.WithMeta(R"("a":2)", s); },
       " {\"id\":1,\"params\":{\"_meta\":{\"a\":2}}} \n"},
      {R"({"id":1,"result":{"tools":[]}})", [](const Envelope& e, auto&) { return e.WithResult(R"("n":"c")"); },
       R"({"id":1,"result":{"tools":[],"n":"c"}})"},
      {R"({"id":1,"error":{"code":1}})", [](const Envelope& e, auto&) { return e.WithResult(R"("n":"c")"); },
       R"({"id":1,"error":{"code":1}})"},
      {R"({ "a":1, "b" : [2,"}"], "a":3, "\u0061":4, "c":{"a":5} })",
       [](const Envelope& e, auto& s) { return e.Without("a", s); }, R"({"b" : [2,"}"],"c":{"a":5}})"},
      {R"({"a":1})", [](const Envelope& e, auto& s) { return e.Without("a", s); }, R"({})"},
      {R"([1])", [](const Envelope& e, auto& s) { return e.Without("a", s); }, R"([1])"},
  };
  for (const auto& c : cases) {
    Envelope e = Envelope::Of(c.text, scratch);
    uint64_t before = json::FullScans();
    std::string got = c.edit(e, scratch);
    EXPECT_EQ(json::FullScans(), before) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_TRUE(json::Valid(got)) << got;
  }
}

// The request metadata added from the spans Classify kept gives what a
// fresh reading gives, with no scan; a line whose _meta is not plain is left
// to the reading.
TEST(Envelope, MetaMembersFromTheKeptSpansAsAFreshReadingGivesThem) {
  struct Case {
    const char* line;
    bool plain;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","arguments":{"a":1}}})", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"_meta":{"progressToken":7},"name":"x"}})", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"_meta":{ },"name":"x"}})", true},
      {R"({ "jsonrpc" : "2.0" , "id" : 1 , "method" : "ping" } )", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"_META":{"a":1}}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"_meta":3}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"x","params":[1]})", false},
  };
  const std::string members = R"("io.modelcontextprotocol/protocolVersion":"2026-07-28")";
  std::vector<json::Member> scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Message m = Classify(c.line, scratch);
    ASSERT_EQ(m.metaPlain, c.plain);
    if (!c.plain) continue;
    const uint64_t before = json::FullScans();
    std::string fast = WithMetaMembers(m.line, m.paramsAt, m.metaAt, members);
    EXPECT_EQ(json::FullScans(), before);
    EXPECT_EQ(fast, Envelope::Of(m.line, scratch).WithMeta(members, scratch));
    EXPECT_TRUE(json::ReadTop(fast, scratch).has_value()) << fast;
  }
}
