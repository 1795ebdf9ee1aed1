#include "base/quote.h"

#include <cstddef>
#include <cstdint>

namespace kalvorn {
namespace {

constexpr char kHex[] = "0123456789abcdef";

struct Decoded {
  char32_t rune;
  std::size_t width;  // 0 means: the first byte is not valid UTF-8
};

bool isCont(unsigned char b) { return (b & 0xC0) == 0x80; }

// One rune from the front of a non-empty s. Overlong forms, UTF-16 surrogates,
// values above U+10FFFF and truncated sequences are all invalid, and then only
// the first byte is given up, so the next call resumes right after it.
Decoded decode(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b0 == 0xED) hi = 0x9F;  // surrogates U+D800..U+DFFF
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {0, 0};
  }
  if (s.size() < n) return {0, 0};
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return {0, 0};
  char32_t r = (n == 2) ? (b0 & 0x1Fu) : (n == 3) ? (b0 & 0x0Fu) : (b0 & 0x07u);
  r = (r << 6) | (b1 & 0x3Fu);
  for (std::size_t i = 2; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!isCont(b)) return {0, 0};
    r = (r << 6) | (b & 0x3Fu);
  }
  return {r, n};
}

void appendHex(std::string& out, char prefix, std::uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

void appendEscaped(std::string& out, char32_t r) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    appendHex(out, 'x', r, 2);
  } else if (r < 0x10000) {
    appendHex(out, 'u', r, 4);
  } else {
    appendHex(out, 'U', r, 8);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 2 + 2);
  out.push_back('"');
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      // ASCII needs no decoding and no table.
      if (b == '"' || b == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(b));
      } else if (b >= 0x20 && b < 0x7F) {
        out.push_back(static_cast<char>(b));
      } else {
        appendEscaped(out, b);
      }
      s.remove_prefix(1);
      continue;
    }
    const Decoded d = decode(s);
    if (d.width == 0) {
      appendHex(out, 'x', b, 2);
      s.remove_prefix(1);
      continue;
    }
    if (IsPrint(d.rune)) {
      out.append(s.substr(0, d.width));
    } else {
      appendEscaped(out, d.rune);
    }
    s.remove_prefix(d.width);
  }
  out.push_back('"');
  return out;
}

}  // namespace kalvorn
