#include "mcpcmd/headers.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "json/json.h"
#include "transport/transport.h"

namespace kalvorn::mcpcmd {

namespace {

constexpr std::string_view kSentinelStart = "=?base64?";
constexpr std::string_view kSentinelEnd = "?=";

void base64(std::string_view in, std::string& out) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.reserve(out.size() + (in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned(static_cast<unsigned char>(in[i])) << 16) |
                 (unsigned(static_cast<unsigned char>(in[i + 1])) << 8) | static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    unsigned v = unsigned(static_cast<unsigned char>(in[i])) << 16;
    if (rest == 2) v |= unsigned(static_cast<unsigned char>(in[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
}

bool plain(std::string_view v) {
  if (v.empty()) return true;
  if (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t') return false;
  for (unsigned char c : v)
    if ((c < 0x21 || c > 0x7e) && c != ' ' && c != '\t') return false;
  return !(v.starts_with(kSentinelStart) && v.ends_with(kSentinelEnd));
}

}  // namespace

namespace {

void appendValue(std::string& out, std::string_view v) {
  if (plain(v)) {
    out.append(v);
    return;
  }
  out.append(kSentinelStart);
  base64(v, out);
  out.append(kSentinelEnd);
}

}  // namespace

bool IsPlainValue(std::string_view v) { return plain(v); }

std::string HeaderValue(std::string_view v) {
  std::string out;
  appendValue(out, v);
  return out;
}

void AppendHeader(HeaderLines& lines, std::string_view name, std::string_view value) {
  lines.append(name).append(": ");
  appendValue(lines, value);
  lines.append("\r\n");
}

HeaderLines MessageHeaders(const Message& m, std::string_view negotiated, std::string_view session) {
  HeaderLines h;
  AppendMessageHeaders(h, m, negotiated, session);
  return h;
}

void AppendMessageHeaders(HeaderLines& h, const Message& m, std::string_view negotiated, std::string_view session) {
  if (!session.empty()) AppendHeader(h, "Mcp-Session-Id", session);
  if (!m.version.empty()) AppendHeader(h, "MCP-Protocol-Version", m.version);
  else if (!negotiated.empty()) AppendHeader(h, "MCP-Protocol-Version", negotiated);
  if (m.kind == Message::Kind::Request || m.kind == Message::Kind::Notification) {
    if (m.hasMethod) AppendHeader(h, "Mcp-Method", m.method);
    if (m.hasName) AppendHeader(h, "Mcp-Name", m.name);
  }
}

namespace {

// The value of `key` in a JSON object (the last one), or none.
std::optional<std::string_view> member(std::string_view object, std::string_view key) {
  std::vector<json::Member> members;
  auto kind = json::ReadTop(object, members);
  if (!kind || *kind != json::Kind::Object) return std::nullopt;
  std::optional<std::string_view> found;
  for (const auto& m : members)
    if (m.key == key) found = m.value;
  return found;
}

std::optional<std::string> stringMember(std::string_view object, std::string_view key) {
  auto v = member(object, key);
  if (!v || json::KindOf(*v) != json::Kind::String) return std::nullopt;
  return json::DecodeString(*v);
}

size_t occurrences(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Annotations reachable from `schema` through properties alone; false when
// one breaks the rules (the tool then gets no headers at all).
template <class Param>
bool collect(std::string_view schema, std::vector<std::string>& path, std::vector<Param>& out, int depth) {
  if (depth > 32) return false;
  auto props = member(schema, "properties");
  if (!props || json::KindOf(*props) != json::Kind::Object) return true;
  std::vector<json::Member> members;
  if (!json::ReadTop(*props, members)) return false;
  for (const auto& p : members) {
    if (json::KindOf(p.value) != json::Kind::Object) continue;
    path.push_back(p.key);
    if (auto annotated = member(p.value, "x-mcp-header")) {
      auto name = json::KindOf(*annotated) == json::Kind::String ? json::DecodeString(*annotated) : std::string();
      auto type = stringMember(p.value, "type");
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return transport::IsTokenChar(static_cast<unsigned char>(c)); }) ||
          !type || (*type != "string" && *type != "integer" && *type != "boolean"))
        return false;
      for (const auto& o : out)
        if (transport::EqualFold(o.header.substr(10), name)) return false;
      out.push_back(Param{path, "Mcp-Param-" + name});
    }
    if (!collect(p.value, path, out, depth + 1)) return false;
    path.pop_back();
  }
  return true;
}

}  // namespace

void ToolHeaders::Learn(std::string_view reply) {
  auto result = member(reply, "result");
  if (!result) return;
  auto tools = member(*result, "tools");
  std::vector<std::string_view> list;
  if (!tools || !json::ReadElements(*tools, list)) return;
  for (std::string_view tool : list) {
    auto name = stringMember(tool, "name");
    if (!name) continue;
    std::vector<Param> params;
    if (auto schema = member(tool, "inputSchema")) {
      std::vector<std::string> path;
      // An annotation anywhere but on a chain of properties spoils the tool.
      if (!collect(*schema, path, params, 0) || occurrences(*schema, "\"x-mcp-header\"") != params.size())
        params.clear();
    }
    auto known = std::find_if(tools_.begin(), tools_.end(), [&](const auto& t) { return t.first == *name; });
    if (known != tools_.end()) known->second = std::move(params);
    else if (!params.empty()) tools_.emplace_back(std::move(*name), std::move(params));
  }
}

void ToolHeaders::Append(const Message& m, HeaderLines& h) const {
  if (m.kind != Message::Kind::Request || m.method != "tools/call" || !m.hasName) return;
  auto known = std::find_if(tools_.begin(), tools_.end(), [&](const auto& t) { return t.first == m.name; });
  if (known == tools_.end() || known->second.empty()) return;
  auto params = member(m.line, "params");
  auto args = params ? member(*params, "arguments") : std::nullopt;
  if (!args) return;
  for (const auto& p : known->second) {
    std::optional<std::string_view> v = args;
    for (const auto& step : p.path) {
      if (!v) break;
      v = member(*v, step);
    }
    if (!v) continue;
    switch (json::KindOf(*v)) {
      case json::Kind::String: AppendHeader(h, p.header, json::DecodeString(*v)); break;
      case json::Kind::Bool: AppendHeader(h, p.header, v->front() == 't' ? "true" : "false"); break;
      case json::Kind::Number:
        if (auto i = json::ParseInt(*v); i && *i <= 9007199254740991 && *i >= -9007199254740991)
          AppendHeader(h, p.header, std::to_string(*i));
        break;
      default: break;
    }
  }
}

std::string NegotiatedVersion(std::string_view reply) {
  std::vector<json::Member> top, result;
  auto kind = json::ReadTop(reply, top);
  if (!kind || *kind != json::Kind::Object) return "";
  const json::Member* r = nullptr;
  for (const auto& m : top)
    if (json::FoldEqual(m.key, "result")) r = &m;
  if (!r || json::KindOf(r->value) != json::Kind::Object || !json::ReadTop(r->value, result)) return "";
  std::string version;
  for (const auto& m : result)
    if (m.key == "protocolVersion" && json::KindOf(m.value) == json::Kind::String) version = json::DecodeString(m.value);
  return version;
}

}  // namespace kalvorn::mcpcmd
