#include "base/quote.h"

#include "base/utf8.h"

#include <cstddef>
#include <cstdint>

namespace kalvorn {
namespace {

constexpr char kHex[] = "0123456789abcdef";

struct Decoded {
  char32_t rune;
  std::size_t width;  // 0 means: the first byte is not valid UTF-8
};

// One rune from the front of a non-empty s; on invalid input only the first
// byte is given up, so the next call resumes right after it.
Decoded decode(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = utf8::SequenceLength(p, p + s.size());
  return {n ? utf8::Decode(p, n) : 0, n};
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
