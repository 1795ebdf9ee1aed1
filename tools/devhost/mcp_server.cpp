/*
 * Answers the JSON-RPC messages of the Model Context Protocol. HandleMcp parses one POST body,
 * settles which revision's rules apply, checks headers against the body for the modern one and
 * dispatches on the method. The result is an McpAnswer holding either a finished body or a live
 * function that writes to a Channel over time. Live functions register with the shared Calls
 * object, through which other requests cancel them, answer their questions or queue notices; they
 * hold it by reference, so it must outlive them. StandingStream builds the session's long-lived
 * stream from the same parts.
 */
#include "mcp_server.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "host.h"

namespace kalvorn::devhost {

namespace {

// Ordered, so answers keep the member order they are written in.
using Json = nlohmann::ordered_json;

// The first four codes are defined by JSON-RPC itself; the others lie in the range it leaves to
// servers, -32000 to -32099. kResourceNotFound goes to older revisions only, as the modern one
// gets kInvalidParams for the same case.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kResourceNotFound = -32002;
constexpr int kHeaderMismatch = -32020;
constexpr int kMissingClientCapability = -32021;
constexpr int kUnsupportedVersion = -32022;

// These limits feed both the schemas in toolList and the checks in the tools. The error texts in
// callLarge and callStream spell out 104857600 and 1000 as literals, so a change to kMaxLargeBytes
// or kMaxStreamCount has to be made there too.
constexpr int64_t kMaxLargeBytes = 100LL * 1024 * 1024;
constexpr int64_t kMaxStreamCount = 1000;
constexpr int64_t kMaxStreamDelayMs = 60000;
constexpr int64_t kMaxSlowMs = 600000;
constexpr int64_t kMaxSlowEveryMs = 60000;
// callAsk's timeout text names the same 30 s as a literal.
constexpr auto kAskPatience = std::chrono::seconds(30);
constexpr auto kListenKeepAlive = std::chrono::seconds(15);
constexpr const char* kLogLevel = "io.modelcontextprotocol/logLevel";
constexpr const char* kSubscriptionId = "io.modelcontextprotocol/subscriptionId";
constexpr const char* kServerInfo = "io.modelcontextprotocol/serverInfo";
constexpr const char* kClientCapabilities = "io.modelcontextprotocol/clientCapabilities";

// Writes compact JSON on one line, which SseEvent relies on, and replaces invalid UTF-8 instead of
// throwing. The text also serves as the key for calls in Calls: the number 1 gives 1 and the
// string "1" gives "1" with its quotes, so the two ids stay distinct.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json errorMessage(const Json& id, int code, const std::string& message) {
  Json e = Json::object();
  e["code"] = code;
  e["message"] = message;
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["error"] = std::move(e);
  return m;
}

Json serverInfo() {
  Json info = Json::object();
  info["name"] = kServerName;
  info["version"] = kServerVersion;
  return info;
}

// From the modern revision on, every result names its type and who answered.
Json resultMessage(bool modern, const Json& id, Json result) {
  if (modern) {
    // A type already set is kept: askForInput sets "input_required", which must not become
    // "complete".
    if (!result.contains("resultType")) result["resultType"] = "complete";
    // Adds to an existing _meta rather than replacing it, so the subscription id that listen puts
    // there survives beside the server info.
    result["_meta"][kServerInfo] = serverInfo();
  }
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["result"] = std::move(result);
  return m;
}

// HTTP status and JSON-RPC outcome are separate. An unknown tool, for example, is a JSON-RPC error
// sent with 200, while a header mismatch is one sent with 400.
McpAnswer json(int status, const Json& message) { return {status, "application/json", dump(message), {}}; }

// Lists, reads and discovery say how long a client may keep them. These
// change only when the notify tool says so, so no client keeps them at all,
// and they are the same for everyone.
Json cacheable(Json result, bool modern) {
  if (modern) {
    result["ttlMs"] = 0;
    result["cacheScope"] = "public";
  }
  return result;
}

Json notification(const char* method, Json params) {
  Json n = Json::object();
  n["jsonrpc"] = "2.0";
  n["method"] = method;
  n["params"] = std::move(params);
  return n;
}

// Malformed input is refused at the HTTP level; the body carries an error
// without an id because none can be trusted.
McpAnswer badRequest(int code, const std::string& message) { return json(400, errorMessage(nullptr, code, message)); }

Json textContent(std::string text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  Json r = Json::object();
  r["content"] = Json::array({std::move(item)});
  return r;
}

// Bad tool arguments are the caller's to fix, so they come back as a tool
// result the model can read rather than as a protocol error.
Json toolError(std::string text) {
  Json r = textContent(std::move(text));
  r["isError"] = true;
  return r;
}

Json schema(Json properties, Json required) {
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  // An empty list is left out altogether, as happens for stream and log, which have no mandatory
  // argument.
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

Json tool(const char* name, const char* description, Json inputSchema) {
  Json t = Json::object();
  t["name"] = name;
  t["description"] = description;
  t["inputSchema"] = std::move(inputSchema);
  return t;
}

// Describes the tools to clients and enforces nothing; the functions behind callTool check the
// arguments again. A tool added here also needs a branch in callTool, or a call to it ends as
// "Unknown tool".
Json toolList() {
  Json text = Json::object();
  text["text"] = {{"type", "string"}, {"description", "returned unchanged"}};
  Json count = Json::object();
  count["count"] = {{"type", "integer"}, {"minimum", 0}, {"maximum", kMaxStreamCount}, {"default", 3}};
  count["delayMs"] = {{"type", "integer"}, {"minimum", 0}, {"maximum", kMaxStreamDelayMs}, {"default", 20},
                      {"description", "pause before each later event"}};
  Json large = Json::object();
  large["bytes"] = {{"type", "integer"}, {"minimum", 0}, {"maximum", kMaxLargeBytes}};
  large["sse"] = {{"type", "boolean"}, {"description", "answer as one server-sent event"}};
  Json slow = Json::object();
  slow["ms"] = {{"type", "integer"}, {"minimum", 0}, {"maximum", kMaxSlowMs}, {"description", "how long to take"}};
  slow["progressEveryMs"] = {{"type", "integer"}, {"minimum", 1}, {"maximum", kMaxSlowEveryMs}};
  slow["keepAliveMs"] = {{"type", "integer"}, {"minimum", 1}, {"maximum", kMaxSlowEveryMs}};
  Json ask = Json::object();
  ask["kind"] = {{"type", "string"}, {"enum", {"elicitation", "sampling", "roots"}}};
  Json notify = Json::object();
  notify["what"] = {{"type", "string"}, {"description", "tools, resources, prompts or a resource URI"}};
  Json log = Json::object();
  Json lookup = Json::object();
  // The x-mcp-header names have to agree with kLookupHeaders, since checkHeaders reads that table
  // and not this schema.
  lookup["region"] = {{"type", "string"}, {"x-mcp-header", "Region"}};
  lookup["limit"] = {{"type", "integer"}, {"x-mcp-header", "Limit"}};
  lookup["exact"] = {{"type", "boolean"}, {"x-mcp-header", "Exact"}};
  lookup["query"] = {{"type", "string"}};
  Json tools = Json::array();
  tools.push_back(tool("echo", "Returns its text argument unchanged.", schema(text, Json::array({"text"}))));
  tools.push_back(tool("stream",
                       "Answers as an event stream: one progress notification per step (when the request "
                       "carries a progress token), then the result.",
                       schema(count, Json::array())));
  tools.push_back(tool("large", "Returns a text of exactly the requested number of bytes.",
                       schema(large, Json::array({"bytes"}))));
  tools.push_back(tool("slow",
                       "Takes ms milliseconds, on an event stream with progress and keep-alive comments if "
                       "asked; stops when cancelled or when the client goes.",
                       schema(slow, Json::array({"ms"}))));
  tools.push_back(tool("ask", "Asks the client (elicitation, sampling or roots) and returns its answer.",
                       schema(ask, Json::array({"kind"}))));
  tools.push_back(tool("notify", "Sends a change notification to the open listen streams that asked for it.",
                       schema(notify, Json::array({"what"}))));
  tools.push_back(tool("lookup",
                       "Returns its arguments; region, limit and exact travel in Mcp-Param headers too, "
                       "which a request of the 2026-07-28 revision must match.",
                       schema(lookup, Json::array({"region"}))));
  tools.push_back(tool("log",
                       "Sends a log message at debug and one at info, on an event stream, each only when the "
                       "client's log level lets it through.",
                       schema(log, Json::array())));
  return tools;
}

// The arguments of lookup mirrored into headers, as its schema says.
struct MirroredParam {
  const char* property;
  const char* header;  // after "Mcp-Param-"
};
constexpr MirroredParam kLookupHeaders[] = {{"region", "Region"}, {"limit", "Limit"}, {"exact", "Exact"}};

struct Resource {
  const char* uri;
  const char* name;
  const char* mimeType;
  const char* text;
};

// resourceList, readResource and knownResource all walk this table, so one new entry is enough to
// make a resource listed, readable and open to subscription.
constexpr Resource kResources[] = {
    {"devhost://readme", "readme", "text/plain",
     "kalvorn-devhost stands in for the host application during development.\n"
     "Tools: echo, stream, large, slow, ask, notify, lookup. Prompt: greet.\n"},
    {"devhost://sample.json", "sample.json", "application/json", "{\"sample\":true,\"items\":[1,2,3]}"},
};

std::optional<int64_t> intArg(const Json& args, const char* key) {
  auto it = args.find(key);
  // The test looks at how the number was parsed, not at its value: 3 is accepted, while 3.0 is a
  // floating-point number to the library and gives none.
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// Letters in a repeating run, so a cut or a shift shows in the text.
std::string letters(size_t n) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz";
  std::string s(n, '\0');
  // The run repeats after 26 letters, so letters(28) ends in "yzab".
  for (size_t i = 0; i < n; ++i) s[i] = kAlphabet[i % kAlphabet.size()];
  return s;
}

// Builds the whole answer in memory, with no live function, so a cancel does not reach it. The
// event-stream form needs both the sse argument and a client that accepts it; otherwise the answer
// is plain JSON without any complaint.
McpAnswer callLarge(bool modern, const Json& id, const Json& args, bool acceptsEventStream) {
  auto it = args.find("bytes");
  if (it == args.end() || !it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > kMaxLargeBytes)
    return json(200, resultMessage(modern, id, toolError("bytes must be an integer from 0 to 104857600")));
  size_t n = static_cast<size_t>(it->get<int64_t>());
  // contains comes first because reading a missing key through a const object with [] is undefined
  // in this library.
  bool sse = args.contains("sse") && args["sse"].is_boolean() && args["sse"].get<bool>() && acceptsEventStream;
  // Built by hand: letters need no escaping, and a 100 MiB text should not be
  // copied through a JSON tree several times.
  // The rest of the message comes from an empty text, cut where the text goes.
  const std::string empty = dump(resultMessage(modern, id, textContent("")));
  // The 8 steps over "text":" with its opening quote, so head ends just inside the string and tail
  // starts with the closing quote. A string id cannot match earlier, because quotes inside it are
  // written as \" in the dump.
  const size_t cut = empty.find("\"text\":\"\"") + 8;
  const std::string head = empty.substr(0, cut), tail = empty.substr(cut);
  McpAnswer a;
  a.contentType = sse ? "text/event-stream" : "application/json";
  a.body.reserve(head.size() + n + tail.size() + 16);
  if (sse) a.body += "event: message\ndata: ";
  a.body += head;
  a.body += letters(n);
  a.body += tail;
  if (sse) a.body += "\n\n";
  return a;
}

// Gives null when there is no token or it is neither a string nor an integer. callers test is_null
// and then send no progress, since a progress notification means nothing without its token.
Json progressToken(const Json& params) {
  if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
    if (auto t = meta->find("progressToken"); t != meta->end() && (t->is_string() || t->is_number_integer()))
      return *t;
  }
  return nullptr;
}

// An integer argument within [lo, hi], `fallback` when absent; none when bad.
std::optional<int64_t> boundedArg(const Json& args, const char* key, int64_t lo, int64_t hi,
                                  std::optional<int64_t> fallback) {
  // An absent key and a bad value are kept apart. The fallback is not checked against the range,
  // which callSlow uses: for progressEveryMs the range starts at 1 and the fallback is 0, so 0 can
  // only mean "not asked for". A fallback of none makes the argument mandatory, as for ms. An
  // explicit null counts as bad, not absent.
  if (!args.contains(key)) return fallback;
  auto v = intArg(args, key);
  if (!v || *v < lo || *v > hi) return std::nullopt;
  return v;
}

std::string rangeError(const char* key, int64_t lo, int64_t hi) {
  return std::string(key) + " must be an integer from " + std::to_string(lo) + " to " + std::to_string(hi);
}

// Why a live call ended before its time.
enum class End { kNone, kClosed, kCancelled, kStopping, kSessionEnded };

const char* why(End e) {
  switch (e) {
    case End::kClosed: return "connection closed";
    case End::kCancelled: return "cancelled";
    case End::kStopping: return "host stopping";
    case End::kSessionEnded: return "session ended";
    case End::kNone: break;
  }
  return "";
}

// Waits until `deadline` unless the call must end first; kNone also after a
// wake-up the caller may want to look at (an answer, a notification).
End pause(Channel& ch, const Calls::Call& call, Clock::time_point deadline) {
  // The order decides which reason is told when several hold at once. Stopping comes first, which
  // matters to listen: it sends a closing result for kStopping and for no other ending.
  auto ending = [&] {
    if (call.Stopping()) return End::kStopping;
    if (call.Cancelled()) return End::kCancelled;
    if (call.SessionEnded()) return End::kSessionEnded;
    return End::kNone;
  };
  // Looked at before waiting as well as after, so an ending that is already set is reported at
  // once and not slept through until the deadline.
  if (End e = ending(); e != End::kNone) return e;
  if (ch.WaitUntil(deadline) == Channel::Wait::kClosed) return End::kClosed;
  return ending();
}

// Like pause, but only the deadline or an ending returns.
End sleepUntil(Channel& ch, const Calls::Call& call, Clock::time_point deadline) {
  End e;
  // A wake-up that is no ending goes back to waiting for what is left: woken after 5 ms of a 20 ms
  // pause, it waits about 15 ms more. pause runs at least once even when the deadline has passed,
  // so an ending is still noticed.
  while ((e = pause(ch, call, deadline)) == End::kNone && Clock::now() < deadline) {
  }
  return e;
}

McpAnswer callStream(bool modern, const Json& id, const Json& params, const Json& args, bool acceptsEventStream,
                     Calls& calls) {
  auto count = boundedArg(args, "count", 0, kMaxStreamCount, 3);
  if (!count) return json(200, resultMessage(modern, id, toolError("count must be an integer from 0 to 1000")));
  auto delayMs = boundedArg(args, "delayMs", 0, kMaxStreamDelayMs, 20);
  if (!delayMs) return json(200, resultMessage(modern, id, toolError(rangeError("delayMs", 0, kMaxStreamDelayMs))));
  Json result = textContent("streamed " + std::to_string(*count) + " steps");
  // A client that takes no event stream gets the result at once, without the steps and their
  // pauses.
  if (!acceptsEventStream) return json(200, resultMessage(modern, id, std::move(result)));

  // Everything to be sent is prepared here and the live function only paces it. With a progress
  // token and the defaults there are 4 events, three steps and the result, with 3 pauses of 20 ms
  // between them. Without a token the result is the sole event and no pause happens.
  std::vector<Json> events;
  if (Json token = progressToken(params); !token.is_null()) {
    for (int64_t i = 1; i <= *count; ++i) {
      Json p = Json::object();
      p["progressToken"] = token;
      p["progress"] = i;
      p["total"] = *count;
      p["message"] = "step " + std::to_string(i) + " of " + std::to_string(*count);
      events.push_back(notification("notifications/progress", std::move(p)));
    }
  }
  events.push_back(resultMessage(modern, id, std::move(result)));
  McpAnswer a{200, "text/event-stream", "", {}};
  a.live = [id, events = std::move(events), delay = std::chrono::milliseconds(*delayMs), &calls](Channel& ch) {
    // Registered under the JSON text of the id, the same form HandleMcp hands to Calls::Cancel.
    // The callback interrupts a wait on the channel, which the flags of the call alone would not
    // do.
    auto call = calls.Open(dump(id), [&ch] { ch.Wake(); });
    for (size_t i = 0; i < events.size(); ++i) {
      // A long pause must not hold up a cancel or a stop.
      if (i > 0 && sleepUntil(ch, *call, Clock::now() + delay) != End::kNone) return;
      if (!ch.Send(dump(events[i]))) return;
    }
  };
  return a;
}

McpAnswer callSlow(bool modern, const Json& id, const Json& params, const Json& args, bool acceptsEventStream,
                   Calls& calls) {
  auto ms = boundedArg(args, "ms", 0, kMaxSlowMs, std::nullopt);
  if (!ms) return json(200, resultMessage(modern, id, toolError(rangeError("ms", 0, kMaxSlowMs))));
  auto progressMs = boundedArg(args, "progressEveryMs", 1, kMaxSlowEveryMs, 0);
  if (!progressMs)
    return json(200, resultMessage(modern, id, toolError(rangeError("progressEveryMs", 1, kMaxSlowEveryMs))));
  auto keepAliveMs = boundedArg(args, "keepAliveMs", 1, kMaxSlowEveryMs, 0);
  if (!keepAliveMs)
    return json(200, resultMessage(modern, id, toolError(rangeError("keepAliveMs", 1, kMaxSlowEveryMs))));
  Json token = acceptsEventStream ? progressToken(params) : Json();
  // From here on 0 means off. Progress needs a token to refer to, and both kinds of message need
  // an event stream to travel on.
  if (token.is_null()) *progressMs = 0;
  if (!acceptsEventStream) *keepAliveMs = 0;

  // Even the plain JSON form runs as a live function, so that a cancel or a stop can cut the wait
  // short.
  McpAnswer a{200, acceptsEventStream ? "text/event-stream" : "application/json", "", {}};
  a.live = [modern, id, token, ms = *ms, progressMs = *progressMs, keepAliveMs = *keepAliveMs, &calls](Channel& ch) {
    using std::chrono::milliseconds;
    const std::string idText = dump(id);
    auto call = calls.Open(idText, [&ch] { ch.Wake(); });
    Say("[mcp] call " + idText + " started");
    const auto start = Clock::now(), end = start + milliseconds(ms);
    // Later than any real deadline, so std::min passes over a timer that is switched off.
    constexpr auto kNever = Clock::time_point::max();
    auto nextProgress = progressMs ? start + milliseconds(progressMs) : kNever;
    auto nextKeepAlive = keepAliveMs ? start + milliseconds(keepAliveMs) : kNever;
    int64_t progress = 0;
    // Each pass sleeps until the nearest of three deadlines and then does what is due. With ms 100
    // and progressEveryMs 40, progress goes out at 40 and 80 ms and the result at 100 ms. A
    // wake-up before any deadline does nothing and waits again.
    for (;;) {
      End e = pause(ch, *call, std::min({end, nextProgress, nextKeepAlive}));
      auto now = Clock::now();
      bool sent = true;
      // Once end is reached nothing but the result is sent, so no progress message can follow it
      // or share its moment.
      if (e == End::kNone && now < end) {
        if (now >= nextProgress) {
          ++progress;
          Json p = Json::object();
          p["progressToken"] = token;
          p["progress"] = progress;
          // Counts scheduled time, not measured time: the second message at 40 ms steps says 80
          // even if it went out a little late.
          p["message"] = "slept " + std::to_string(progress * progressMs) + " ms";
          sent = ch.Send(dump(notification("notifications/progress", std::move(p))));
          // Moves on from the planned time and not from now, so lateness does not add up. If two
          // steps are overdue, the next pass finds its deadline already past and sends the second
          // at once.
          nextProgress += milliseconds(progressMs);
        }
        if (sent && now >= nextKeepAlive) {
          sent = ch.KeepAlive();
          nextKeepAlive += milliseconds(keepAliveMs);
        }
      }
      if (e == End::kNone && now >= end)
        sent = ch.Send(dump(resultMessage(modern, id, textContent("slept " + std::to_string(ms) + " ms"))));
      // A failed send ends the call like a closed connection, and that holds for the final result
      // too: it is logged as stopped, not as finished.
      if (!sent) e = End::kClosed;
      if (e != End::kNone) {
        Say("[mcp] call " + idText + " stopped: " + why(e));
        return;
      }
      if (now >= end) break;
    }
    Say("[mcp] call " + idText + " finished");
  };
  return a;
}

// kind does three jobs: it is the argument of ask, the name of the client capability the question
// needs, and the requestState that askForInput hands out. params is JSON text parsed at each use,
// and has to be valid because that parse throws on bad input.
struct Question {
  const char* kind;
  const char* method;
  const char* params;
};

constexpr Question kQuestions[] = {
    {"elicitation", "elicitation/create",
     R"({"message":"Which colour?","requestedSchema":)"
     R"({"type":"object","properties":{"colour":{"type":"string"}},"required":["colour"]}})"},
    {"sampling", "sampling/createMessage",
     R"({"messages":[{"role":"user","content":{"type":"text","text":"Say hello"}}],"maxTokens":20})"},
    {"roots", "roots/list", "{}"},
};

// The pointer leads into the constant table, so callAsk may keep it in a live function that runs
// after the request's own JSON is gone. A missing, non-string or unknown kind gives null.
const Question* question(const Json& args) {
  if (auto k = args.find("kind"); k != args.end() && k->is_string())
    for (const auto& known : kQuestions)
      if (k->get_ref<const std::string&>() == known.kind) return &known;
  return nullptr;
}

// Asks over the open stream and waits there for the client's reply, which arrives as a separate
// POST. HandleMcp passes that reply to Calls::Answer, and this function picks it up with
// TakeAnswer and sends the tool's result on the stream.
McpAnswer callAsk(const Json& id, const Json& args, bool acceptsEventStream, std::string session, Calls& calls) {
  constexpr bool modern = false;  // asking on the stream is the older revisions' way
  const Question* q = question(args);
  if (!q) return json(200, resultMessage(modern, id, toolError("kind must be one of elicitation, sampling, roots")));
  if (!acceptsEventStream) return json(200, resultMessage(modern, id, toolError("ask needs an event stream")));

  McpAnswer a{200, "text/event-stream", "", {}};
  a.live = [id, q, session = std::move(session), &calls](Channel& ch) {
    const std::string idText = dump(id);
    auto call = calls.Open(idText, [&ch] { ch.Wake(); });
    // Calls::Answer is given the dump of the id the client sends back, so Await below takes the
    // dumped form as well, quotes included; the bare string would not match.
    const std::string requestId = calls.NextRequestId();
    call->Await(dump(Json(requestId)), session);  // before asking, so no answer comes too early
    Json request = Json::object();
    request["jsonrpc"] = "2.0";
    request["id"] = requestId;
    request["method"] = q->method;
    request["params"] = Json::parse(q->params);
    Say("[mcp] asked " + requestId + " " + q->method);
    End e = ch.Send(dump(request)) ? End::kNone : End::kClosed;
    const auto deadline = Clock::now() + kAskPatience;
    std::optional<std::string> answer;
    // The answer is looked for before the clock, so one that arrives just as the time runs out
    // still counts. Other wake-ups only lead to another look.
    while (e == End::kNone && !(answer = call->TakeAnswer()) && Clock::now() < deadline)
      e = pause(ch, *call, deadline);
    if (e != End::kNone) {
      Say("[mcp] call " + idText + " stopped: " + why(e));
      return;
    }
    Json result;
    // Running out of time is not an ending of the call: the client still gets a result, marked as
    // a tool error.
    if (!answer) {
      result = toolError("no answer within 30 s");
    } else {
      Say("[mcp] answered " + requestId);
      Json response = Json::parse(*answer, nullptr, false);  // checked when it was posted
      // HandleMcp passes on only messages that have a result or an error, so one of the two
      // members is there to read.
      result = response.contains("result") ? textContent(dump(response["result"])) : toolError(dump(response["error"]));
    }
    if (!ch.Send(dump(resultMessage(modern, id, std::move(result)))))
      Say("[mcp] call " + idText + " stopped: connection closed");
  };
  return a;
}

// The modern way to ask: the answer names what it needs and the client asks
// again with it. The state only says which question was asked, so a forged
// one can do no worse than ask again.
McpAnswer askForInput(const Json& id, const Json& params, const Json& args) {
  constexpr bool modern = true;
  const Question* q = question(args);
  if (!q) return json(200, resultMessage(modern, id, toolError("kind must be one of elicitation, sampling, roots")));
  // Capabilities come with each request; one that does not declare what the
  // question needs cannot answer it.
  const Json* declared = nullptr;
  if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object())
    if (auto c = meta->find(kClientCapabilities); c != meta->end() && c->is_object()) declared = &*c;
  // The capability has to be present as an object: {"roots":{}} declares roots, {"roots":true}
  // does not. The refusal names what is missing in requiredCapabilities.
  if (!declared || !declared->contains(q->kind) || !(*declared)[q->kind].is_object()) {
    Json e = errorMessage(id, kMissingClientCapability, std::string("Missing required client capability: ") + q->kind);
    e["error"]["data"] = {{"requiredCapabilities", {{q->kind, Json::object()}}}};
    return json(400, e);
  }
  // A first call with kind "roots" has neither field and gets "input_required" with requestState
  // "roots". The retry brings that state back with inputResponses holding "answer", and its JSON
  // becomes the result text. If the state names another kind or the answer is missing, the
  // question is put again. Nothing is kept here between the two calls.
  auto state = params.find("requestState");
  auto responses = params.find("inputResponses");
  if (state != params.end() && *state == q->kind && responses != params.end() && responses->is_object())
    if (auto answer = responses->find("answer"); answer != responses->end()) {
      Say("[mcp] answered in retry " + dump(id));
      return json(200, resultMessage(modern, id, textContent(dump(*answer))));
    }
  Json ask = Json::object();
  ask["method"] = q->method;
  ask["params"] = Json::parse(q->params);
  Json r = Json::object();
  r["resultType"] = "input_required";
  r["inputRequests"] = {{"answer", std::move(ask)}};
  r["requestState"] = q->kind;
  Say("[mcp] input required for " + dump(id) + ": " + q->method);
  return json(200, resultMessage(modern, id, std::move(r)));
}

McpAnswer callNotify(bool modern, const Json& id, const Json& args, Calls& calls) {
  auto w = args.find("what");
  if (w == args.end() || !w->is_string() || w->get_ref<const std::string&>().empty())
    return json(200, resultMessage(modern, id, toolError("what must be tools, resources, prompts or a resource URI")));
  const std::string& what = w->get_ref<const std::string&>();
  // Starts out as a resource update and is replaced for the three reserved words. All other text
  // is taken as a URI without a look at kResources.
  Notification n{Notice::kResourceUpdated, what};
  if (what == "tools") n = {Notice::kToolsChanged, ""};
  else if (what == "resources") n = {Notice::kResourcesChanged, ""};
  else if (what == "prompts") n = {Notice::kPromptsChanged, ""};
  int count = calls.Notify(n);
  return json(200, resultMessage(modern, id, textContent("notified " + std::to_string(count) + " streams")));
}

// From the least to the most severe, as syslog has them.
constexpr const char* kLevels[] = {"debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};

std::optional<int> levelIndex(const Json& v) {
  // Comparing JSON with text is false for a value that is no string, so a number or null gives
  // none, like an unknown word. The index is the severity, which callLog compares.
  for (int i = 0; i < static_cast<int>(std::size(kLevels)); ++i)
    if (v == kLevels[i]) return i;
  return std::nullopt;
}

Json badLevel(const Json& id, const std::string& what) {
  return errorMessage(id, kInvalidParams,
                      "Invalid params: " + what +
                          " must be one of debug, info, notice, warning, error, critical, alert, emergency");
}

// The modern revision names the least level with each request, the older
// ones with the session's logging/setLevel; without either, all of them.
McpAnswer callLog(bool modern, const Json& id, const Json& params, bool acceptsEventStream, std::string_view session,
                  Calls& calls) {
  // Index 0 is debug, so without a level both messages pass. With "info" least is 1 and only the
  // info message goes out; with "warning" it is 3 and the answer says "logged 0 messages".
  int least = 0;
  if (modern) {
    if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object())
      if (auto l = meta->find(kLogLevel); l != meta->end()) {
        auto i = levelIndex(*l);
        if (!i) return json(200, badLevel(id, kLogLevel));
        least = *i;
      }
  } else if (auto l = calls.Level(session)) {
    least = *l;
  }
  if (!acceptsEventStream) return json(200, resultMessage(modern, id, toolError("log needs an event stream")));
  McpAnswer a{200, "text/event-stream", "", {}};
  int sent = 0;
  // Nothing has to wait here, so the events are joined into one finished body instead of a live
  // function. The result comes last, after the messages.
  for (int level : {0, 1}) {
    if (level < least) continue;
    Json p = Json::object();
    p["level"] = kLevels[level];
    p["logger"] = kServerName;
    p["data"] = std::string("a message at ") + kLevels[level];
    a.body += SseEvent(dump(notification("notifications/message", std::move(p))));
    ++sent;
  }
  a.body += SseEvent(dump(resultMessage(modern, id, textContent("logged " + std::to_string(sent) + " messages"))));
  return a;
}

// Draws the line between two kinds of failure: a malformed call or an unknown tool is a JSON-RPC
// error, while bad arguments for a known tool are a normal result with isError. Missing or null
// arguments are treated as an empty object.
McpAnswer callTool(bool modern, const Json& id, const Json& params, bool acceptsEventStream, std::string_view session,
                   Calls& calls) {
  auto name = params.find("name");
  if (name == params.end() || !name->is_string())
    return json(200, errorMessage(id, kInvalidParams, "Invalid params: name must be a string"));
  Json args = Json::object();
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
    if (!a->is_object())
      return json(200, errorMessage(id, kInvalidParams, "Invalid params: arguments must be an object"));
    args = *a;
  }
  const std::string& n = name->get_ref<const std::string&>();
  if (n == "echo") {
    auto t = args.find("text");
    if (t == args.end() || !t->is_string())
      return json(200, resultMessage(modern, id, toolError("text must be a string")));
    return json(200, resultMessage(modern, id, textContent(t->get<std::string>())));
  }
  if (n == "stream") return callStream(modern, id, params, args, acceptsEventStream, calls);
  if (n == "large") return callLarge(modern, id, args, acceptsEventStream);
  if (n == "slow") return callSlow(modern, id, params, args, acceptsEventStream, calls);
  if (n == "ask")
    return modern ? askForInput(id, params, args) : callAsk(id, args, acceptsEventStream, std::string(session), calls);
  if (n == "notify") return callNotify(modern, id, args, calls);
  if (n == "log") return callLog(modern, id, params, acceptsEventStream, session, calls);
  if (n == "lookup") {
    auto r = args.find("region");
    if (r == args.end() || !r->is_string())
      return json(200, resultMessage(modern, id, toolError("region must be a string")));
    // Returns all arguments, also ones the schema does not name. On the modern revision
    // checkHeaders has already compared region, limit and exact with their headers before this
    // runs.
    return json(200, resultMessage(modern, id, textContent(dump(args))));
  }
  return json(200, errorMessage(id, kInvalidParams, "Unknown tool: " + n));
}

const char* noticeMethod(Notice kind) {
  switch (kind) {
    case Notice::kToolsChanged: return "notifications/tools/list_changed";
    case Notice::kResourcesChanged: return "notifications/resources/list_changed";
    case Notice::kPromptsChanged: return "notifications/prompts/list_changed";
    case Notice::kResourceUpdated: return "notifications/resources/updated";
  }
  return "";
}

bool knownResource(std::string_view uri) {
  return std::any_of(std::begin(kResources), std::end(kResources), [&](const Resource& r) { return uri == r.uri; });
}

// A stream that stays open: change notifications as they come, until the
// client closes or cancels it or the host stops.
McpAnswer listen(bool modern, const Json& id, const Json& params, bool acceptsEventStream, Calls& calls) {
  if (!acceptsEventStream)
    return json(400, errorMessage(id, kInvalidRequest, "subscriptions/listen needs an event stream"));
  Subscription sub;
  Json honoured = Json::object();
  if (auto n = params.find("notifications"); n != params.end() && n->is_object()) {
    // Only a literal true counts; a missing key, a string or 1 does not.
    auto wants = [&](const char* key) { return n->value(key, Json()) == true; };
    if ((sub.tools = wants("toolsListChanged"))) honoured["toolsListChanged"] = true;
    if ((sub.prompts = wants("promptsListChanged"))) honoured["promptsListChanged"] = true;
    if ((sub.resources = wants("resourcesListChanged"))) honoured["resourcesListChanged"] = true;
    if (auto uris = n->find("resourceSubscriptions"); uris != n->end() && uris->is_array()) {
      for (const auto& u : *uris)
        if (u.is_string() && knownResource(u.get_ref<const std::string&>()) &&
            std::find(sub.uris.begin(), sub.uris.end(), u.get<std::string>()) == sub.uris.end())
          sub.uris.push_back(u.get<std::string>());
      if (!sub.uris.empty()) honoured["resourceSubscriptions"] = sub.uris;
    }
  }
  McpAnswer a{200, "text/event-stream", "", {}};
  a.live = [modern, id, sub = std::move(sub), honoured = std::move(honoured), &calls](Channel& ch) {
    const std::string idText = dump(id);
    auto call = calls.Open(idText, [&ch] { ch.Wake(); });
    // Comes before the acknowledgement, so a notice raised as soon as the client has read that is
    // already collected. It still goes out second, because the queue is read in the loop below.
    call->Listen(sub);
    // Tags a message with the id of the listen request, so a client with several streams can tell
    // which one it belongs to.
    auto meta = [&] {
      Json m = Json::object();
      m[kSubscriptionId] = id;
      return m;
    };
    Json ack = Json::object();
    ack["_meta"] = meta();
    ack["notifications"] = honoured;
    Say("[mcp] listen " + idText + " open");
    End e = ch.Send(dump(notification("notifications/subscriptions/acknowledged", std::move(ack)))) ? End::kNone
                                                                                                   : End::kClosed;
    auto nextKeepAlive = Clock::now() + kListenKeepAlive;
    while (e == End::kNone) {
      e = pause(ch, *call, nextKeepAlive);
      // After any other ending the loop body still runs, so notices queued before a stop or a
      // cancel are sent before the stream ends.
      if (e == End::kClosed) break;
      for (const auto& n : call->TakeNotifications()) {
        Json p = Json::object();
        p["_meta"] = meta();
        if (n.kind == Notice::kResourceUpdated) p["uri"] = n.uri;
        if (!ch.Send(dump(notification(noticeMethod(n.kind), std::move(p))))) e = End::kClosed;
      }
      if (e == End::kNone && Clock::now() >= nextKeepAlive) {
        if (!ch.KeepAlive()) e = End::kClosed;
        // Counted from now, so keep-alives are at least the full interval apart. Notices sent in
        // between do not put the next one off.
        nextKeepAlive = Clock::now() + kListenKeepAlive;
      }
    }
    // A stopping host finishes the request properly with a result. A cancelled or closed listen
    // gets none.
    if (e == End::kStopping) {
      Json r = Json::object();
      r["resultType"] = "complete";
      r["_meta"] = meta();
      ch.Send(dump(resultMessage(modern, id, std::move(r))));
    }
    call.reset();  // no notice counts this stream once it is said to have ended
    Say("[mcp] listen " + idText + " ended: " + why(e));
  };
  return a;
}

// Changes are told on the 2025-only host's standing stream and on a modern
// client's listen; an older client of the two-era host has neither. Both of
// the single-era hosts take a log level; the two-era one only from modern
// requests, so it does not say so.
Json capabilities(Era era, bool modern) {
  // initializeResult passes false and discoverResult true, so the two-era host tells an older
  // client that lists do not announce changes and a modern one that they do.
  const bool told = era == Era::k2025 || modern;
  Json caps = Json::object();
  caps["tools"] = {{"listChanged", told}};
  caps["resources"] = {{"subscribe", told}, {"listChanged", told}};
  caps["prompts"] = {{"listChanged", told}};
  if (era != Era::kBoth) caps["logging"] = Json::object();
  return caps;
}

constexpr const char* kInstructions =
    "A development stand-in for the host application. Tools: echo, stream, large, slow, ask, notify, lookup.";

Json initializeResult(Era era, const Json& params) {
  // An unknown or missing version is not refused: the first entry of kProtocolVersions is offered
  // instead, and the client decides whether it can go on. A known one is echoed back.
  std::string version = kProtocolVersions[0];
  if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string()) {
    for (const char* known : kProtocolVersions)
      if (v->get_ref<const std::string&>() == known) version = known;
  }
  Json r = Json::object();
  r["protocolVersion"] = version;
  r["capabilities"] = capabilities(era, false);
  r["serverInfo"] = serverInfo();
  r["instructions"] = kInstructions;
  return r;
}

Json resourceList() {
  Json list = Json::array();
  for (const auto& r : kResources) {
    Json e = Json::object();
    e["uri"] = r.uri;
    e["name"] = r.name;
    e["mimeType"] = r.mimeType;
    list.push_back(std::move(e));
  }
  Json out = Json::object();
  out["resources"] = std::move(list);
  return out;
}

// Returns a complete message, result or error, which HandleMcp sends with status 200 either way.
Json readResource(bool modern, const Json& id, const Json& params) {
  auto uri = params.find("uri");
  if (uri == params.end() || !uri->is_string())
    return errorMessage(id, kInvalidParams, "Invalid params: uri must be a string");
  for (const auto& r : kResources) {
    if (uri->get_ref<const std::string&>() != r.uri) continue;
    Json c = Json::object();
    c["uri"] = r.uri;
    c["mimeType"] = r.mimeType;
    c["text"] = r.text;
    Json out = Json::object();
    out["contents"] = Json::array({std::move(c)});
    return resultMessage(modern, id, cacheable(std::move(out), modern));
  }
  // The modern revision gave its own code up for the usual one.
  Json e = errorMessage(id, modern ? kInvalidParams : kResourceNotFound, "Resource not found");
  e["error"]["data"] = {{"uri", *uri}};
  return e;
}

Json promptList() {
  Json arg = Json::object();
  arg["name"] = "name";
  arg["description"] = "who to greet";
  arg["required"] = true;
  Json p = Json::object();
  p["name"] = "greet";
  p["description"] = "Greets someone by name.";
  p["arguments"] = Json::array({std::move(arg)});
  Json out = Json::object();
  out["prompts"] = Json::array({std::move(p)});
  return out;
}

Json getPrompt(bool modern, const Json& id, const Json& params) {
  auto name = params.find("name");
  if (name == params.end() || !name->is_string())
    return errorMessage(id, kInvalidParams, "Invalid params: name must be a string");
  if (*name != "greet") return errorMessage(id, kInvalidParams, "Unknown prompt: " + name->get<std::string>());
  // Stays null when arguments is no object or name is missing or no string; all of these are
  // reported as a missing argument.
  const Json* who = nullptr;
  if (auto a = params.find("arguments"); a != params.end() && a->is_object())
    if (auto w = a->find("name"); w != a->end() && w->is_string()) who = &*w;
  if (!who) return errorMessage(id, kInvalidParams, "Missing required argument: name");
  Json content = Json::object();
  content["type"] = "text";
  content["text"] = "Please greet " + who->get<std::string>() + " warmly.";
  Json msg = Json::object();
  msg["role"] = "user";
  msg["content"] = std::move(content);
  Json out = Json::object();
  out["description"] = "A greeting";
  out["messages"] = Json::array({std::move(msg)});
  return resultMessage(modern, id, std::move(out));
}

// knownVersion tests against this same list, so the versions a refusal offers are the ones that
// would be accepted. The modern one comes first where it is served.
Json supportedVersions(Era era) {
  Json list = Json::array();
  if (era != Era::k2025) list.push_back(kModernVersion);
  if (era != Era::k2026)
    for (const char* v : kProtocolVersions) list.push_back(v);
  return list;
}

bool knownVersion(Era era, std::string_view v) {
  for (const auto& known : supportedVersions(era))
    if (v == known.get_ref<const std::string&>()) return true;
  return false;
}

// `requested` is none when the request named no version at all.
McpAnswer unsupportedVersion(Era era, const Json& id, std::optional<std::string_view> requested) {
  // The modern-only host words it as that revision's own servers do.
  std::string message = "Unsupported protocol version";
  if (era != Era::k2026) message += ": " + std::string(requested.value_or(""));
  Json e = errorMessage(id, kUnsupportedVersion, message);
  e["error"]["data"] = {{"supported", supportedVersions(era)}};
  // Left out when no version was named, so the client can tell that from a version that was named
  // and refused.
  if (requested) e["error"]["data"]["requested"] = *requested;
  return json(400, e);
}

// The version a modern request names in its _meta; empty when none.
std::string bodyVersion(const Json& params) {
  if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object())
    if (auto v = meta->find("io.modelcontextprotocol/protocolVersion"); v != meta->end() && v->is_string())
      return v->get<std::string>();
  return {};
}

// The value a header carries: plain, or "=?base64?...?=" of its UTF-8 bytes.
// Nothing when the value is malformed.
std::optional<std::string> headerValue(std::string_view v) {
  constexpr std::string_view kOpen = "=?base64?", kClose = "?=";
  // The length test keeps the opening and closing marks from sharing a character: "=?base64?="
  // starts and ends as required but has 10 characters, not 11, and is read as plain text. Plain
  // values may hold a tab but no other control character.
  if (v.size() < kOpen.size() + kClose.size() || !v.starts_with(kOpen) || !v.ends_with(kClose)) {
    for (char c : v)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
    return std::string(v);
  }
  v = v.substr(kOpen.size(), v.size() - kOpen.size() - kClose.size());
  if (v.size() % 4 != 0) return std::nullopt;
  // Collects 6 bits per character and gives out a byte whenever 8 are there. "SGk=" yields H after
  // the second character, i after the third and a zero byte after the padding; the resize at the
  // end removes that byte and leaves "Hi".
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : v) {
    int d;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '+') d = 62;
    else if (c == '/') d = 63;
    else if (c == '=') d = 0, ++pad;
    else return std::nullopt;
    if (pad && c != '=') return std::nullopt;  // nothing after padding
    // Bits shifted out at the top belong to bytes already written, and the unsigned shift drops
    // them without harm. At most 13 bits are in use at a time.
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // The length is a multiple of 4, so padding implies at least one group of 3 bytes, and taking
  // off 1 or 2 cannot go below zero.
  if (pad > 2) return std::nullopt;
  out.resize(out.size() - pad);
  return out;
}

// The text a header must carry for an argument, or nothing for a value no
// header can carry.
std::optional<std::string> headerText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return dump(v);
  // Fractions, null, arrays and objects end here, and checkHeaders then reports a mismatch
  // whatever the header says.
  return std::nullopt;
}

McpAnswer mismatch(const Json& id, const std::string& why) {
  return json(400, errorMessage(id, kHeaderMismatch, "Header mismatch: " + why));
}

// A request of the modern revision must say in its headers what its body
// says, so that whatever routes on the headers sees the truth.
std::optional<McpAnswer> checkHeaders(const McpRequest& req, const Json& id, const std::string& method,
                                      const Json& params) {
  const std::string named = bodyVersion(params);
  // Catches a version missing on one side as well, since both sides use empty text for none.
  if (named != req.protocolVersionHeader)
    return mismatch(id, "MCP-Protocol-Version header value '" + std::string(req.protocolVersionHeader) +
                            "' does not match body value '" + named + "'");
  if (!req.methodHeader) return mismatch(id, "Mcp-Method header is missing");
  if (*req.methodHeader != method)
    return mismatch(id, "Mcp-Method header value '" + std::string(*req.methodHeader) +
                            "' does not match body value '" + method + "'");
  // These three methods act on something named in the body, and that name has to be repeated in
  // Mcp-Name. For other methods the check is finished at this point.
  const char* nameField = method == "resources/read" ? "uri"
                          : method == "tools/call" || method == "prompts/get" ? "name"
                                                                              : nullptr;
  if (!nameField) return std::nullopt;
  if (!req.nameHeader) return mismatch(id, "Mcp-Name header is missing");
  auto name = headerValue(*req.nameHeader);
  if (!name) return mismatch(id, "Mcp-Name header value is malformed");
  auto body = params.find(nameField);
  if (body == params.end() || !body->is_string() || *body != *name)
    return mismatch(id, "Mcp-Name header value does not match body " + std::string(nameField));
  if (method != "tools/call" || *name != "lookup") return std::nullopt;

  const Json* args = nullptr;
  if (auto a = params.find("arguments"); a != params.end() && a->is_object()) args = &*a;
  for (const auto& p : kLookupHeaders) {
    const std::string_view* sent = nullptr;
    // Header names ignore case, so "region" and "REGION" both match. The length is compared first
    // because a string_view need not end in a zero byte.
    for (const auto& [n, v] : req.paramHeaders)
      if (n.size() == std::strlen(p.header) && strncasecmp(n.data(), p.header, n.size()) == 0) sent = &v;
    const Json* value = nullptr;
    // An argument that is null counts as absent, so its header has to be absent too.
    if (args)
      if (auto v = args->find(p.property); v != args->end() && !v->is_null()) value = &*v;
    const std::string header = std::string("Mcp-Param-") + p.header;
    if (!value) {
      if (sent) return mismatch(id, header + " header is sent for an argument that is absent");
      continue;
    }
    if (!sent) return mismatch(id, header + " header is missing");
    auto got = headerValue(*sent);
    if (!got) return mismatch(id, header + " header value is malformed");
    auto want = headerText(*value);
    bool same = want && *got == *want;
    // For a body value of 42, the header "42.0" differs from the text "42" but parses to an equal
    // number and passes. A header that is not JSON, such as "abc", gives a discarded value instead
    // of an exception and stays a mismatch.
    if (!same && value->is_number_integer()) {  // 42 and 42.0 are the same number
      Json n = Json::parse(*got, nullptr, false);
      same = n.is_number() && n == *value;
    }
    if (!same) return mismatch(id, header + " header value does not match body value " + dump(*value));
  }
  return std::nullopt;
}

// Sets resultType and the server info itself because the two-era host also answers discovery for
// requests without the modern version header. For those resultMessage is called with modern false
// and adds neither.
Json discoverResult(Era era) {
  Json r = Json::object();
  r["resultType"] = "complete";
  r["supportedVersions"] = supportedVersions(era);
  r["capabilities"] = capabilities(era, true);
  r["_meta"] = {{kServerInfo, serverInfo()}};
  r["instructions"] = kInstructions;
  return cacheable(std::move(r), true);
}

// The version an initialize asks for, when it names one.
std::optional<std::string> askedVersion(const Json& msg) {
  if (auto p = msg.find("params"); p != msg.end() && p->is_object())
    if (auto v = p->find("protocolVersion"); v != p->end() && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// What a 2025 session asks for itself: updates to a resource, and how much
// to log. None for any other method.
std::optional<McpAnswer> sessionRequest(const std::string& m, const Json& id, const Json& params,
                                        std::string_view session, Calls& calls) {
  if (m == "resources/subscribe" || m == "resources/unsubscribe") {
    auto uri = params.find("uri");
    if (uri == params.end() || !uri->is_string())
      return json(200, errorMessage(id, kInvalidParams, "Invalid params: uri must be a string"));
    const bool on = m == "resources/subscribe";
    // Only subscribing needs a resource that exists; unsubscribing accepts any string as URI.
    if (on && !knownResource(uri->get_ref<const std::string&>())) {
      Json e = errorMessage(id, kResourceNotFound, "Resource not found");
      e["error"]["data"] = {{"uri", *uri}};
      return json(200, e);
    }
    calls.Subscribe(session, uri->get<std::string>(), on);
    return json(200, resultMessage(false, id, Json::object()));
  }
  if (m == "logging/setLevel") {
    auto l = params.find("level");
    auto level = l == params.end() ? std::nullopt : levelIndex(*l);
    if (!level) return json(200, badLevel(id, "level"));
    calls.SetLevel(session, *level);
    return json(200, resultMessage(false, id, Json::object()));
  }
  return std::nullopt;
}

}  // namespace

// Expects JSON without line breaks, as dump writes it: a raw line break would cut the data line
// short. The blank line at the end completes the event. callLarge writes the same frame by hand
// and has to stay in step.
std::string SseEvent(std::string_view json) {
  std::string e = "event: message\ndata: ";
  e += json;
  e += "\n\n";
  return e;
}

McpAnswer StandingStream(std::string session, Calls& calls) {
  // The place is taken here and not in the live function, so that a second stream for the session
  // can still be refused with a plain 409 before any event stream has begun.
  std::shared_ptr<Calls::Call> call = calls.Stand(session);
  if (!call)
    return json(409, errorMessage(nullptr, kInvalidRequest, "Conflict: the session has a standing stream open"));
  McpAnswer a{200, "text/event-stream", "", {}};
  a.live = [call, session = std::move(session)](Channel& ch) mutable {
    // The call exists before there is a channel, so the way to wake it is supplied only now.
    call->WakeWith([&ch] { ch.Wake(); });
    Say("[mcp] standing stream " + session + " open");
    End e = End::kNone;
    auto nextKeepAlive = Clock::now() + kListenKeepAlive;
    for (;;) {
      // What came before the stream was woken by it goes out first.
      for (const auto& n : call->TakeNotifications()) {
        Json p = Json::object();
        if (n.kind == Notice::kResourceUpdated) p["uri"] = n.uri;
        // After a failed send e is no longer kNone, so the rest of the batch is taken from the
        // queue but not written. The same holds for notices still queued when an ending has been
        // seen.
        if (e == End::kNone && !ch.Send(dump(notification(noticeMethod(n.kind), std::move(p))))) e = End::kClosed;
      }
      if (e == End::kNone && Clock::now() >= nextKeepAlive) {
        if (!ch.KeepAlive()) e = End::kClosed;
        nextKeepAlive = Clock::now() + kListenKeepAlive;
      }
      if (e != End::kNone) break;
      // Notices, the keep-alive and the ending are all handled at the top of the next pass,
      // whatever ended this wait.
      e = pause(ch, *call, nextKeepAlive);
    }
    call.reset();  // no notice counts this stream once it is said to have ended
    Say("[mcp] standing stream " + session + " ended: " + why(e));
  };
  return a;
}

// The order of the checks matters. The message's form and version come first, then answers and
// notifications, which get a bare 202, then requests with a proper id. Only after the modern
// header check is the method looked up.
McpAnswer HandleMcp(const McpRequest& req, Calls& calls) {
  Json msg = Json::parse(req.body, nullptr, false);
  if (msg.is_discarded()) return badRequest(kParseError, "Parse error");
  // Batching left the protocol in 2025-06-18; a POST carries one message.
  if (msg.is_array()) return badRequest(kInvalidRequest, "Invalid Request: batches are not supported");
  if (!msg.is_object() || msg.value("jsonrpc", Json()) != "2.0")
    return badRequest(kInvalidRequest, "Invalid Request");

  auto method = msg.find("method");
  auto id = msg.find("id");
  // Separates ids that can be echoed back from null, fractions and other types. A version refusal
  // goes out before the id is checked for good, and then carries null in place of an unusable one.
  const bool usableId = id != msg.end() && (id->is_string() || id->is_number_integer());
  // The modern-only host has no handshake: it answers one with the version
  // it speaks, so that the client can tell it apart from a broken host.
  if (req.era == Era::k2026 && usableId && method != msg.end() && *method == "initialize")
    return unsupportedVersion(req.era, *id, askedVersion(msg));
  // An absent header passes here. The modern-only host looks at that case further down, once the
  // params are known; the other hosts go on with the older rules.
  if (!req.protocolVersionHeader.empty() && !knownVersion(req.era, req.protocolVersionHeader))
    return unsupportedVersion(req.era, usableId ? *id : Json(nullptr), req.protocolVersionHeader);
  if (method == msg.end()) {
    // A response to a request of ours; one nobody waits for is accepted all the same.
    if (id != msg.end() && (msg.contains("result") || msg.contains("error"))) {
      calls.Answer(dump(*id), dump(msg), req.session);
      return {202, "", "", {}};
    }
    return badRequest(kInvalidRequest, "Invalid Request");
  }
  if (!method->is_string()) return badRequest(kInvalidRequest, "Invalid Request: method must be a string");
  // Only a message with no id member at all is a notification. An explicit null id falls through
  // to the refusal below.
  if (id == msg.end()) {  // a notification: accepted, no answer
    if (*method == "notifications/cancelled") {
      auto p = msg.find("params");
      if (p != msg.end() && p->is_object())
        if (auto r = p->find("requestId"); r != p->end() && (r->is_string() || r->is_number_integer())) {
          // Said, found or not: a stream closed first already ended the call.
          Say("[mcp] cancel " + dump(*r) + (calls.Cancel(dump(*r)) ? "" : ": no such call"));
        }
    }
    return {202, "", "", {}};
  }
  if (!id->is_string() && !id->is_number_integer())
    return badRequest(kInvalidRequest, "Invalid Request: id must be a string or an integer");

  // Missing and null params both become an empty object, so the functions below can search params
  // without testing its type.
  Json params = Json::object();
  if (auto p = msg.find("params"); p != msg.end() && !p->is_null()) {
    if (!p->is_object()) return json(200, errorMessage(*id, kInvalidParams, "Invalid params: must be an object"));
    params = *p;
  }
  const std::string& m = method->get_ref<const std::string&>();
  const bool older = req.era == Era::k2025;
  // The modern-only host is always modern and the 2025 host never. The two-era host goes by the
  // header alone: without it, or with an older version in it, a request gets the older rules even
  // if its _meta names the modern version.
  const bool modern = req.era == Era::k2026 || (!older && req.protocolVersionHeader == kModernVersion);
  if (req.era == Era::k2026 && req.protocolVersionHeader.empty()) {
    // Named only in the body, the version is the header check's to refuse.
    std::string named = bodyVersion(params);
    if (named != kModernVersion)
      return unsupportedVersion(req.era, *id, named.empty() ? std::nullopt : std::optional<std::string_view>(named));
  }
  if (modern)
    if (auto refused = checkHeaders(req, *id, m, params)) return std::move(*refused);
  // Not tied to modern, so a client that does not yet know which version to name can ask the
  // two-era host.
  if (m == "server/discover" && !older) return json(200, resultMessage(modern, *id, discoverResult(req.era)));
  // The modern revision has neither: no handshake, and no ping.
  if (m == "initialize" && !modern) return json(200, resultMessage(modern, *id, initializeResult(req.era, params)));
  if (m == "ping" && !modern) return json(200, resultMessage(modern, *id, Json::object()));
  if (m == "tools/list") {
    Json r = Json::object();
    r["tools"] = toolList();
    return json(200, resultMessage(modern, *id, cacheable(std::move(r), modern)));
  }
  if (m == "tools/call") return callTool(modern, *id, params, req.acceptsEventStream, req.session, calls);
  if (m == "subscriptions/listen" && !older) return listen(modern, *id, params, req.acceptsEventStream, calls);
  // Gives none for methods it does not handle, and those go on to the list below.
  if (older)
    if (auto a = sessionRequest(m, *id, params, req.session, calls)) return std::move(*a);
  if (m == "resources/list") return json(200, resultMessage(modern, *id, cacheable(resourceList(), modern)));
  // There are no templates, but an empty list tells a client so without the error an unknown
  // method would get.
  if (m == "resources/templates/list") {
    Json r = Json::object();
    r["resourceTemplates"] = Json::array();
    return json(200, resultMessage(modern, *id, cacheable(std::move(r), modern)));
  }
  if (m == "resources/read") return json(200, readResource(modern, *id, params));
  if (m == "prompts/list") return json(200, resultMessage(modern, *id, cacheable(promptList(), modern)));
  if (m == "prompts/get") return json(200, getPrompt(modern, *id, params));
  // The modern revision answers an unknown method with 404, which tells it
  // from a path nobody serves only by its body.
  return json(modern ? 404 : 200, errorMessage(*id, kMethodNotFound, "Method not found: " + m));
}

}  // namespace kalvorn::devhost
