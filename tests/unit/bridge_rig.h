// The scripted host and the rig the bridge's scenario tests share: a
// bridge on a scripted exchanger, its stdout and log in temporary files.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcpcmd/bridge.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/env.h"
#endif

namespace kalvorn::mcpcmd::rig {

// An event stream the scripted host writes as it goes: what it holds goes
// out at each turn; it ends once closed.
struct Feed {
  std::string text;
  bool open = true;
  void event(const std::string& data) { text += "data: " + data + "\n\n"; }
};

// What the scripted host does with one attempt.
struct Outcome {
  bool refuse = false;                  // the connection is refused
  std::shared_ptr<bool> gate;           // answers only once *gate is true
  std::shared_ptr<bool> written;        // the request is still being written until *written
  int status = 200;
  std::string type = "application/json";
  std::string session;                  // Mcp-Session-Id of the answer
  std::string body;
  std::string error;                    // the exchange fails after the body
  std::shared_ptr<Feed> feed;           // a live event stream instead of the body
};

inline Outcome reply(std::string body, int status = 200) {
  Outcome o;
  o.status = status;
  o.body = std::move(body);
  return o;
}

inline Outcome events(std::string body) {
  Outcome o = reply(std::move(body));
  o.type = "text/event-stream";
  return o;
}

class ScriptedLink final : public Link {
 public:
  ScriptedLink(Outcome o, transport::Sink& sink) : o_(std::move(o)), sink_(sink) {}
  // A refused connection never got its request written.
  Want want() const override { return o_.refuse || (o_.written && !*o_.written) ? Want::Write : Want::Read; }
  transport::net::Socket socket() const override { return transport::net::kNoSocket; }
  Clock::time_point deadline() const override { return Clock::time_point::max(); }
  void Postpone(Clock::duration) override {}
  void Bound(std::optional<Clock::duration>) override {}
  Result<Want> Advance() override {
    if (o_.refuse) return Fail(Error::Wrap("POST x: connect: ", Error("connection refused", ECONNREFUSED)));
    if (o_.written && !*o_.written) return Want::Write;
    if (o_.gate && !*o_.gate) return Want::Read;
    if (auto r = sink_.OnHead(o_.status, o_.type, o_.session); !r) return Fail(r.error());
    if (auto r = sink_.OnBody(o_.body); !r) return Fail(r.error());
    if (!o_.error.empty()) return Fail(Error(o_.error));
    return Want::Done;
  }

 private:
  Outcome o_;
  transport::Sink& sink_;
};

// A live stream from a feed. Its silences are bounded on the rig's clock,
// as the real link bounds them: past the bound it breaks.
class FeedLink final : public Link {
 public:
  FeedLink(Outcome o, const Clock::time_point* now, std::optional<Clock::duration> silence, transport::Sink& sink)
      : o_(std::move(o)), now_(now), silence_(silence), last_(now ? *now : Clock::time_point{}), sink_(sink) {}
  Want want() const override { return Want::Read; }
  transport::net::Socket socket() const override { return transport::net::kNoSocket; }
  Clock::time_point deadline() const override {
    return silence_ && now_ ? last_ + *silence_ : Clock::time_point::max();
  }
  void Postpone(Clock::duration d) override { last_ += d; }
  void Bound(std::optional<Clock::duration> silence) override { silence_ = silence; }
  Result<Want> Advance() override {
    if (!head_) {
      head_ = true;
      if (auto r = sink_.OnHead(200, "text/event-stream", o_.session); !r) return Fail(r.error());
    }
    const Feed& f = *o_.feed;
    if (sent_ < f.text.size()) {
      std::string more = f.text.substr(sent_);
      sent_ = f.text.size();
      if (now_) last_ = *now_;
      if (auto r = sink_.OnBody(more); !r) return Fail(r.error());
    }
    if (!o_.feed->open) return Want::Done;
    if (silence_ && now_ && *now_ >= last_ + *silence_) return Fail(Error("stream silent past its bound"));
    return Want::Read;
  }

 private:
  Outcome o_;
  const Clock::time_point* now_;
  std::optional<Clock::duration> silence_;
  Clock::time_point last_;
  bool head_ = false;
  size_t sent_ = 0;
  transport::Sink& sink_;
};

// One header's value in header lines, "" when absent.
inline std::string header(std::string_view lines, std::string_view name) {
  std::string key = "\n" + std::string(name) + ": ";
  std::string all = "\n" + std::string(lines);
  size_t at = all.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return all.substr(at, all.find('\r', at) - at);
}

class Scripted final : public Exchanger {
 public:
  std::function<Outcome(const Attempt&)> host = [](const Attempt&) { return reply(""); };
  // "POST <body> <session>" or "GET <last event id> <session>", in order.
  std::vector<std::string> seen;
  bool freshSettings = false;  // a refresh finds other settings
  int refreshes = 0, forgets = 0;
  std::vector<std::string> ended;  // sessions ended
  const Clock::time_point* clock = nullptr;  // the bridge's, for feeds' bounds

  Result<std::unique_ptr<Link>> Start(const Attempt& a, transport::Sink& sink) override {
    std::string session = header(a.headLines, "Mcp-Session-Id");
    seen.push_back(a.get ? "GET " + a.lastEventID + " " + session : "POST " + std::string(a.body) + " " + session);
    Outcome o = host(a);
    if (o.feed) return std::unique_ptr<Link>(std::make_unique<FeedLink>(std::move(o), clock, a.silence, sink));
    return std::unique_ptr<Link>(std::make_unique<ScriptedLink>(std::move(o), sink));
  }
  unsigned Generation() const override { return generation_; }
  bool Refresh() override {
    ++refreshes;
    if (freshSettings) ++generation_;
    return freshSettings;
  }
  void Forget() override { ++forgets; }
  void End(const HeaderLines& h, Clock::duration) override { ended.push_back(header(h, "Mcp-Session-Id")); }

 private:
  unsigned generation_ = 1;
};

inline std::string slurp(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  return s;
}

inline std::vector<std::string> linesOf(const std::string& s) {
  std::vector<std::string> out;
  for (size_t at = 0, nl; (nl = s.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(s.substr(at, nl - at));
  return out;
}

// A temporary file, removed once closed. Windows' tmpfile names theirs
// alike in every process, so rigs in tests run side by side would share one.
inline std::FILE* tempFile() {
#if defined(_WIN32)
  static int n = 0;
  auto path = std::filesystem::temp_directory_path() /
              ("kalvorn-rig-" + std::to_string(ProcessID()) + "-" + std::to_string(n++));
  int fd = _wopen(path.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY, _S_IREAD | _S_IWRITE);
  return fd < 0 ? nullptr : _fdopen(fd, "w+b");
#else
  return std::tmpfile();
#endif
}

// A bridge on the scripted host, its stdout and log in files, its phase
// changes traced.
struct Rig {
  std::FILE* outFile = tempFile();
  std::FILE* logFile = tempFile();
  Output out{fileno(outFile)};
  Log log{fileno(logFile)};
  Scripted ex;
  Bridge b{out, log, ex};

  Rig() {
    b.trace = true;
    ex.clock = &b.now;
  }
  ~Rig() {
    std::fclose(outFile);
    std::fclose(logFile);
  }
  void line(const std::string& l) {
    b.Handle(l);
    turns();
  }
  // Turns of the loop with every link ready, until nothing moves.
  void turns() {
    for (int i = 0; i < 20; ++i) {
      b.Pump();
      std::vector<Call*> calls;
      b.Waits(calls);
      for (Call* c : calls) b.Service(*c, c->link.get(), true);
    }
  }
  void later(Clock::duration d) {
    b.now += d;
    turns();
  }
  std::vector<std::string> lines() { return linesOf(slurp(outFile)); }
  std::string logText() { return slurp(logFile); }
  // The phase changes of the calls of one kind, as "from>to" words.
  std::vector<std::string> phases(std::string_view kind) {
    std::vector<std::string> moves;
    for (const auto& l : linesOf(logText())) {
      std::string prefix = "[kalvorn mcp] call " + std::string(kind);
      if (l.rfind(prefix, 0) != 0) continue;
      size_t colon = l.find(": ", prefix.size());
      moves.push_back(l.substr(colon + 2));
    }
    return moves;
  }
};

inline const std::string kInit = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})";
inline const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
inline const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
inline const std::string kPong = R"({"jsonrpc":"2.0","id":1,"result":{}})";
inline const std::string kCancel = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})";
inline const std::string kAnswer = R"({"jsonrpc":"2.0","id":"h1","result":{}})";

inline bool has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// A host that keeps sessions: initialize makes "s-N"; any other session id
// gets 404; the standing stream's GET gets 405.
struct SessionHost {
  int made = 0;
  std::string live;
  std::shared_ptr<bool> initGate;  // holds the answers to initialize while false
  int initStatus = 200;
  bool refuseSessions = false;  // 404 to whatever carries a session
  Outcome operator()(const Attempt& a) {
    std::string session = header(a.headLines, "Mcp-Session-Id");
    if (refuseSessions && !session.empty()) return reply("no such session", 404);
    if (a.get) return reply("", 405);
    if (has(std::string(a.body), "\"initialize\"")) {
      Outcome o = reply(R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18"}})", initStatus);
      if (initStatus == 200) o.session = live = "s-" + std::to_string(++made);
      o.gate = initGate;
      return o;
    }
    if (session.empty() || session != live) return reply("no such session", 404);
    if (!has(std::string(a.body), "\"id\"") || has(std::string(a.body), "\"result\"")) return reply("", 202);
    return reply(kPong);
  }
};

inline const std::string kToolCall =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"},"name":"lookup","arguments":{"region":"eu"}}})";
inline const std::string kToolAnswer = R"({"jsonrpc":"2.0","id":7,"result":{"content":[]}})";
inline const std::string kMismatch = R"({"jsonrpc":"2.0","id":7,"error":{"code":-32020,"message":"Header mismatch"}})";

// A host whose tool "lookup" wants its region in a header: a call without
// it is refused; its list has two pages, the tool on the second.
struct ToolsHost {
  bool strict = false;          // refuses every call
  bool paged = true;            // the tool is on a second page
  std::shared_ptr<bool> gate;   // holds the list's answers while false
  std::vector<std::string> seen;  // "call <region header>", "list <cursor>"
  Outcome operator()(const Attempt& a) {
    std::string body(a.body);
    if (has(body, "tools/list")) {
      auto id = extractRequestID(body).value_or("null");
      bool second = has(body, R"("cursor":"c2")") || !paged;
      seen.push_back(second ? "list \"c2\"" : "list ");
      std::string tools = second ? R"([{"name":"lookup","inputSchema":{"type":"object","properties":{"region":{"type":"string","x-mcp-header":"Region"}}}}])"
                                 : R"([{"name":"other"}],"nextCursor":"c2")";
      Outcome o = second ? events("data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n"
                                  "data: {\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":{\"tools\":" + tools + "}}\n\n")
                         : reply(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"tools":)" + tools + "}}");
      o.gate = gate;
      return o;
    }
    std::string region = header(a.headLines, "Mcp-Param-Region");
    seen.push_back("call " + region);
    if (strict || region.empty()) return reply(kMismatch, 400);
    return reply(kToolAnswer);
  }
};

// A host that speaks 2026-07-28 alone: it answers server/discover, refuses
// initialize, asks for input on the tool "ask" (on "ask2" twice, a round
// for each requestState), and its listens acknowledge, then bring a change
// of the tools.
struct ModernHost {
  std::vector<std::string> posts;  // each body as it came
  std::shared_ptr<bool> listenGate;  // holds the listen's events while false
  std::string listenTail = "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\n";
  Outcome operator()(const Attempt& a) {
    std::string body(a.body);
    posts.push_back(body);
    auto id = extractRequestID(body).value_or("null");
    auto result = [&](const std::string& r) { return reply(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + r + "}"); };
    if (has(body, "server/discover"))
      return result(R"({"resultType":"complete","supportedVersions":["2026-07-28"],"capabilities":{"tools":{"listChanged":true},"resources":{}},"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"modern","version":"9"}},"instructions":"be kind"})");
    // It refuses initialize, and whatever does not name its revision.
    if (has(body, "\"initialize\"") || !has(body, "2026-07-28"))
      return reply(R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28"]}}})", 400);
    if (has(body, "subscriptions/listen")) {
      Outcome o = events("data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/subscriptions/acknowledged\",\"params\":{}}\n\n" +
                         listenTail);
      o.gate = listenGate;
      return o;
    }
    auto ask = [&](const std::string& state) {
      return result(R"({"resultType":"input_required","inputRequests":{"q":{"method":"elicitation/create","params":{"message":"colour?"}}},"requestState":")" + state + R"("})");
    };
    if (has(body, R"("name":"ask2")") && !has(body, "requestState")) return ask("r1");
    if (has(body, R"("name":"ask2")") && has(body, R"("requestState":"r1")")) return ask("r2");
    if (has(body, R"("name":"ask)") && !has(body, "inputResponses")) return ask("r1");
    if (has(body, "inputResponses")) return result(R"({"content":[{"type":"text","text":"answered"}]})");
    return result(R"({"content":[]})");
  }
};

inline const std::string kInit2025 =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{"elicitation":{}},"clientInfo":{"name":"c","version":"1"}}})";
inline const std::string kAsk = R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"ask","_meta":{"progressToken":"p"}}})";

// A 2025 client opens in front of the modern host, translation on.
inline void openModern(Rig& r, ModernHost& host) {
  r.b.Translate(true);
  r.ex.host = std::ref(host);
  r.line(kInit2025);
  r.line(kInitialized);
}

// Sets a session up: initialize and initialized answered.
inline void open(Rig& r, SessionHost& host) {
  r.ex.host = std::ref(host);
  r.line(kInit);
  r.line(kInitialized);
}

// What a client of 2026-07-28 alone puts in each request's _meta.
inline const std::string kMeta2026 =
    R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientInfo":{"name":"new","version":"2"},"io.modelcontextprotocol/clientCapabilities":{"elicitation":{},"roots":{},"tasks":{}})";
// A request of that client: `params` is the inner text of its params,
// `meta` more members of its _meta.
inline std::string req2026(const std::string& id, const std::string& method, const std::string& params = "",
                           const std::string& meta = "") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":{)" + params +
         (params.empty() ? "" : ",") + R"("_meta":{)" + kMeta2026 + (meta.empty() ? "" : ",") + meta + "}}}";
}

// A host of the 2025 revisions alone, with sessions. Whatever comes without
// its session gets 400 and a null-id -32000; initialize makes "s-N"; its
// standing stream is the feed `standing`. The tools in `scripts` answer on
// an event stream, in rounds: each round's lines go out (one naming a
// method is a question to the client, under the host's id "qN"; one
// starting with '{' goes as it is; "hold" holds the call open), and the next round comes once every
// question of it was answered; then the result.
struct OlderHost {
  struct Post {
    std::string body, session, version;
  };
  std::vector<Post> posts;
  int made = 0, gets = 0, questions = 0;
  std::string live;
  std::string capabilities =
      R"({"tools":{"listChanged":true},"resources":{"subscribe":true,"listChanged":true},"logging":{}})";
  std::shared_ptr<Feed> standing = std::make_shared<Feed>();
  std::map<std::string, std::vector<std::vector<std::string>>> scripts = {
      {"ask", {{"elicitation/create"}}},
      {"both", {{"elicitation/create", "roots/list"}}},
      {"ask2", {{"elicitation/create"}, {"roots/list"}}},
      {"askhold", {{"elicitation/create"}, {"hold"}}},
      {"progress",
       {{R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"p","progress":1}})",
         "elicitation/create"},
        {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"p","progress":2}})"}}},
      {"log",
       {{R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"debug","data":"d"}})",
         R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"i"}})",
         R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"error","data":"e"}})"}}},
  };
  // A body's own answer before the host's (for a refusal of its own).
  std::function<std::optional<Outcome>(const std::string&)> first;

  // A call held on its stream, in its rounds.
  struct Running {
    std::string id;
    std::shared_ptr<Feed> feed;
    std::vector<std::vector<std::string>> rounds;
    size_t next = 0;
    std::vector<std::string> awaiting;  // the host's ids of the questions out
  };
  std::vector<Running> running;

  static std::string reply(const std::string& id, const std::string& result) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}";
  }
  std::vector<std::string> bodies(std::string_view part = {}) const {
    std::vector<std::string> out;
    for (const auto& p : posts)
      if (p.body.find(part) != std::string::npos) out.push_back(p.body);
    return out;
  }
  void step(Running& r) {
    while (r.awaiting.empty()) {
      if (r.next == r.rounds.size()) {
        r.feed->event(reply(r.id, R"({"content":[{"type":"text","text":"done"}]})"));
        r.feed->open = false;
        return;
      }
      for (const auto& l : r.rounds[r.next]) {
        if (l == "hold") {
          r.awaiting.push_back("never");
          continue;
        }
        if (l.starts_with("{")) {
          r.feed->event(l);
          continue;
        }
        std::string q = "\"q" + std::to_string(++questions) + "\"";
        r.awaiting.push_back(q);
        r.feed->event(R"({"jsonrpc":"2.0","id":)" + q + R"(,"method":")" + l + R"(","params":{"message":"colour?"}})");
      }
      ++r.next;
    }
  }
  Outcome operator()(const Attempt& a) {
    std::string body(a.body), session = header(a.headLines, "Mcp-Session-Id");
    if (a.get) {
      ++gets;
      if (session.empty() || session != live) return rig::reply("", 405);
      Outcome o;
      o.feed = standing;
      return o;
    }
    posts.push_back({body, session, header(a.headLines, "MCP-Protocol-Version")});
    if (first)
      if (auto o = first(body)) return *o;
    auto id = extractRequestID(body).value_or("null");
    if (has(body, R"("method":"initialize")")) {
      Outcome o = rig::reply(reply(id, R"({"protocolVersion":"2025-11-25","capabilities":)" + capabilities +
                                          R"(,"serverInfo":{"name":"older","version":"1"},"instructions":"be brief"})"));
      o.session = live = "s-" + std::to_string(++made);
      return o;
    }
    if (session.empty())
      return rig::reply(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Bad Request: No valid session ID provided"}})", 400);
    if (session != live) return rig::reply(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Session not found"}})", 404);
    if (!has(body, R"("method")")) {
      // An answer to one of its questions.
      for (auto& r : running)
        if (auto q = std::find(r.awaiting.begin(), r.awaiting.end(), id); q != r.awaiting.end()) {
          r.awaiting.erase(q);
          step(r);
        }
      return rig::reply("", 202);
    }
    if (!has(body, R"("id")")) return rig::reply("", 202);
    auto result = [&](const std::string& r) { return rig::reply(reply(id, r)); };
    if (has(body, "tools/list")) return result(R"({"tools":[{"name":"ask"}]})");
    if (has(body, "prompts/list")) return result(R"({"prompts":[],"ttlMs":60000})");
    if (has(body, "resources/templates/list")) return result(R"({"resourceTemplates":[]})");
    if (has(body, "resources/list")) return result(R"({"resources":[]})");
    if (has(body, "resources/read")) return result(R"({"contents":[],"cacheScope":"public"})");
    if (has(body, "prompts/get")) return result(R"({"messages":[],"_meta":{"x":1}})");
    if (has(body, "tools/call"))
      for (const auto& [name, rounds] : scripts)
        if (has(body, "\"name\":\"" + name + "\"")) {
          running.push_back({id, std::make_shared<Feed>(), rounds, 0, {}});
          step(running.back());
          Outcome o;
          o.feed = running.back().feed;
          return o;
        }
    if (has(body, "tools/call")) return result(R"({"content":[]})");
    if (has(body, "server/discover") || has(body, "subscriptions/listen"))
      return rig::reply(R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32601,"message":"Method not found"}})");
    return result("{}");
  }
};

// The 2026-07-28 client's first request in front of the older host,
// translation on: the session is set up for it.
inline void openOlder(Rig& r, OlderHost& host, const std::string& first = req2026("1", "tools/list")) {
  r.b.Translate(true);
  r.ex.host = std::ref(host);
  r.line(first);
}

}  // namespace kalvorn::mcpcmd::rig
