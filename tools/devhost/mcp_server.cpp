#include "mcp_server.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace kalvorn::devhost {

namespace {

// Ordered, so answers keep the member order they are written in.
using Json = nlohmann::ordered_json;

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kResourceNotFound = -32002;

constexpr int64_t kMaxLargeBytes = 100LL * 1024 * 1024;
constexpr int64_t kMaxStreamCount = 1000;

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

Json resultMessage(const Json& id, Json result) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["result"] = std::move(result);
  return m;
}

McpAnswer json(int status, const Json& message) { return {status, "application/json", dump(message), {}}; }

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

Json toolList() {
  Json text = Json::object();
  text["text"] = {{"type", "string"}, {"description", "returned unchanged"}};
  Json count = Json::object();
  count["count"] = {{"type", "integer"}, {"minimum", 0}, {"maximum", kMaxStreamCount}, {"default", 3}};
  Json large = Json::object();
  large["bytes"] = {{"type", "integer"}, {"minimum", 0}, {"maximum", kMaxLargeBytes}};
  large["sse"] = {{"type", "boolean"}, {"description", "answer as one server-sent event"}};
  Json tools = Json::array();
  tools.push_back(tool("echo", "Returns its text argument unchanged.", schema(text, Json::array({"text"}))));
  tools.push_back(tool("stream",
                       "Answers as an event stream: one progress notification per step (when the request "
                       "carries a progress token), then the result.",
                       schema(count, Json::array())));
  tools.push_back(tool("large", "Returns a text of exactly the requested number of bytes.",
                       schema(large, Json::array({"bytes"}))));
  return tools;
}

struct Resource {
  const char* uri;
  const char* name;
  const char* mimeType;
  const char* text;
};

constexpr Resource kResources[] = {
    {"devhost://readme", "readme", "text/plain",
     "kalvorn-devhost stands in for the host application during development.\n"
     "Tools: echo, stream, large. Prompt: greet.\n"},
    {"devhost://sample.json", "sample.json", "application/json", "{\"sample\":true,\"items\":[1,2,3]}"},
};

std::optional<int64_t> intArg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// Letters in a repeating run, so a cut or a shift shows in the text.
std::string letters(size_t n) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz";
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = kAlphabet[i % kAlphabet.size()];
  return s;
}

McpAnswer callLarge(const Json& id, const Json& args, bool acceptsEventStream) {
  auto it = args.find("bytes");
  if (it == args.end() || !it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > kMaxLargeBytes)
    return json(200, resultMessage(id, toolError("bytes must be an integer from 0 to 104857600")));
  size_t n = static_cast<size_t>(it->get<int64_t>());
  bool sse = args.contains("sse") && args["sse"].is_boolean() && args["sse"].get<bool>() && acceptsEventStream;
  // Built by hand: letters need no escaping, and a 100 MiB text should not be
  // copied through a JSON tree several times.
  std::string head = "{\"jsonrpc\":\"2.0\",\"id\":" + dump(id) + ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"";
  const std::string tail = "\"}]}}";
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

McpAnswer callStream(const Json& id, const Json& params, const Json& args, bool acceptsEventStream) {
  int64_t count = 3;
  if (args.contains("count")) {
    auto c = intArg(args, "count");
    if (!c || *c < 0 || *c > kMaxStreamCount)
      return json(200, resultMessage(id, toolError("count must be an integer from 0 to 1000")));
    count = *c;
  }
  Json result = textContent("streamed " + std::to_string(count) + " steps");
  if (!acceptsEventStream) return json(200, resultMessage(id, std::move(result)));
  Json token;
  if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
    if (auto t = meta->find("progressToken"); t != meta->end() && (t->is_string() || t->is_number_integer()))
      token = *t;
  }
  McpAnswer a;
  a.contentType = "text/event-stream";
  if (!token.is_null()) {
    for (int64_t i = 1; i <= count; ++i) {
      Json p = Json::object();
      p["progressToken"] = token;
      p["progress"] = i;
      p["total"] = count;
      p["message"] = "step " + std::to_string(i) + " of " + std::to_string(count);
      Json n = Json::object();
      n["jsonrpc"] = "2.0";
      n["method"] = "notifications/progress";
      n["params"] = std::move(p);
      a.events.push_back(SseEvent(dump(n)));
    }
  }
  a.events.push_back(SseEvent(dump(resultMessage(id, std::move(result)))));
  return a;
}

McpAnswer callTool(const Json& id, const Json& params, bool acceptsEventStream) {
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
    if (t == args.end() || !t->is_string()) return json(200, resultMessage(id, toolError("text must be a string")));
    return json(200, resultMessage(id, textContent(t->get<std::string>())));
  }
  if (n == "stream") return callStream(id, params, args, acceptsEventStream);
  if (n == "large") return callLarge(id, args, acceptsEventStream);
  return json(200, errorMessage(id, kInvalidParams, "Unknown tool: " + n));
}

Json initializeResult(const Json& params) {
  std::string version = kProtocolVersions[0];
  if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string()) {
    for (const char* known : kProtocolVersions)
      if (v->get_ref<const std::string&>() == known) version = known;
  }
  Json caps = Json::object();
  caps["tools"] = {{"listChanged", false}};
  caps["resources"] = {{"subscribe", false}, {"listChanged", false}};
  caps["prompts"] = {{"listChanged", false}};
  Json info = Json::object();
  info["name"] = kServerName;
  info["version"] = kServerVersion;
  Json r = Json::object();
  r["protocolVersion"] = version;
  r["capabilities"] = std::move(caps);
  r["serverInfo"] = std::move(info);
  r["instructions"] = "A development stand-in for the host application. Tools: echo, stream, large.";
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

Json readResource(const Json& id, const Json& params) {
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
    return resultMessage(id, std::move(out));
  }
  Json e = errorMessage(id, kResourceNotFound, "Resource not found");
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

Json getPrompt(const Json& id, const Json& params) {
  auto name = params.find("name");
  if (name == params.end() || !name->is_string())
    return errorMessage(id, kInvalidParams, "Invalid params: name must be a string");
  if (*name != "greet") return errorMessage(id, kInvalidParams, "Unknown prompt: " + name->get<std::string>());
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
  return resultMessage(id, std::move(out));
}

bool knownVersion(std::string_view v) {
  for (const char* known : kProtocolVersions)
    if (v == known) return true;
  return false;
}

}  // namespace

std::string SseEvent(std::string_view json) {
  std::string e = "event: message\ndata: ";
  e += json;
  e += "\n\n";
  return e;
}

McpAnswer HandleMcp(const McpRequest& req) {
  if (!req.protocolVersionHeader.empty() && !knownVersion(req.protocolVersionHeader))
    return badRequest(kInvalidRequest,
                      "Bad Request: unsupported protocol version " + std::string(req.protocolVersionHeader));
  Json msg = Json::parse(req.body, nullptr, false);
  if (msg.is_discarded()) return badRequest(kParseError, "Parse error");
  // Batching left the protocol in 2025-06-18; a POST carries one message.
  if (msg.is_array()) return badRequest(kInvalidRequest, "Invalid Request: batches are not supported");
  if (!msg.is_object() || msg.value("jsonrpc", Json()) != "2.0")
    return badRequest(kInvalidRequest, "Invalid Request");

  auto method = msg.find("method");
  auto id = msg.find("id");
  if (method == msg.end()) {
    // A response to a request of ours (we send none, but accept them).
    if (id != msg.end() && (msg.contains("result") || msg.contains("error"))) return {202, "", "", {}};
    return badRequest(kInvalidRequest, "Invalid Request");
  }
  if (!method->is_string()) return badRequest(kInvalidRequest, "Invalid Request: method must be a string");
  if (id == msg.end()) return {202, "", "", {}};  // a notification: accepted, no answer
  if (!id->is_string() && !id->is_number_integer())
    return badRequest(kInvalidRequest, "Invalid Request: id must be a string or an integer");

  Json params = Json::object();
  if (auto p = msg.find("params"); p != msg.end() && !p->is_null()) {
    if (!p->is_object()) return json(200, errorMessage(*id, kInvalidParams, "Invalid params: must be an object"));
    params = *p;
  }
  const std::string& m = method->get_ref<const std::string&>();
  if (m == "initialize") return json(200, resultMessage(*id, initializeResult(params)));
  if (m == "ping") return json(200, resultMessage(*id, Json::object()));
  if (m == "tools/list") {
    Json r = Json::object();
    r["tools"] = toolList();
    return json(200, resultMessage(*id, std::move(r)));
  }
  if (m == "tools/call") return callTool(*id, params, req.acceptsEventStream);
  if (m == "resources/list") return json(200, resultMessage(*id, resourceList()));
  if (m == "resources/read") return json(200, readResource(*id, params));
  if (m == "prompts/list") return json(200, resultMessage(*id, promptList()));
  if (m == "prompts/get") return json(200, getPrompt(*id, params));
  return json(200, errorMessage(*id, kMethodNotFound, "Method not found: " + m));
}

}  // namespace kalvorn::devhost
