#include "mcpcmd/headers.h"

#include "json/json.h"

namespace kalvorn::mcpcmd {

namespace {

constexpr std::string_view kSentinelStart = "=?base64?";
constexpr std::string_view kSentinelEnd = "?=";

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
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
  return out;
}

bool plain(std::string_view v) {
  if (v.empty()) return true;
  if (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t') return false;
  for (unsigned char c : v)
    if ((c < 0x21 || c > 0x7e) && c != ' ' && c != '\t') return false;
  return !(v.starts_with(kSentinelStart) && v.ends_with(kSentinelEnd));
}

}  // namespace

std::string HeaderValue(std::string_view v) {
  if (plain(v)) return std::string(v);
  std::string out(kSentinelStart);
  out += base64(v);
  out += kSentinelEnd;
  return out;
}

HeaderList MessageHeaders(const Message& m, std::string_view negotiated, std::string_view session) {
  HeaderList h;
  if (!session.empty()) h.emplace_back("Mcp-Session-Id", HeaderValue(session));
  if (!m.version.empty()) h.emplace_back("MCP-Protocol-Version", HeaderValue(m.version));
  else if (!negotiated.empty()) h.emplace_back("MCP-Protocol-Version", HeaderValue(negotiated));
  if (m.kind == Message::Kind::Request || m.kind == Message::Kind::Notification) {
    if (m.hasMethod) h.emplace_back("Mcp-Method", HeaderValue(m.method));
    if (m.hasName) h.emplace_back("Mcp-Name", HeaderValue(m.name));
  }
  return h;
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
