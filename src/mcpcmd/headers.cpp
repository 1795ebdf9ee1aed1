#include "mcpcmd/headers.h"

#include <cstdint>
#include <optional>

#include "json/json.h"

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

void AppendMessageHeaders(HeaderLines& h, const Message& m, std::string_view negotiated, std::string_view session,
                          bool ownVersion) {
  if (!session.empty()) AppendHeader(h, "Mcp-Session-Id", session);
  if (ownVersion && !m.version.empty()) AppendHeader(h, "MCP-Protocol-Version", m.version);
  else if (!negotiated.empty()) AppendHeader(h, "MCP-Protocol-Version", negotiated);
  if (m.kind == Message::Kind::Request || m.kind == Message::Kind::Notification) {
    if (m.hasMethod) AppendHeader(h, "Mcp-Method", m.method);
    if (m.hasName) AppendHeader(h, "Mcp-Name", m.name);
  }
}

std::optional<std::string_view> JsonMember(std::string_view object, std::string_view key) {
  std::vector<json::Member> members;
  auto kind = json::ReadTop(object, members);
  if (!kind || *kind != json::Kind::Object) return std::nullopt;
  std::optional<std::string_view> found;
  for (const auto& m : members)
    if (m.key == key) found = m.value;
  return found;
}

std::string NegotiatedVersion(std::string_view reply) {
  std::vector<json::Member> members;
  return NegotiatedVersion(Envelope::Of(reply, members));
}

std::string NegotiatedVersion(const Envelope& reply) {
  std::string_view r = reply.result();
  if (json::KindOf(r) != json::Kind::Object) return "";
  std::vector<json::Member> result;
  json::ReadMembers(r, result);
  std::string version;
  for (const auto& m : result)
    if (m.key == "protocolVersion" && json::KindOf(m.value) == json::Kind::String) version = json::DecodeString(m.value);
  return version;
}

}  // namespace kalvorn::mcpcmd
