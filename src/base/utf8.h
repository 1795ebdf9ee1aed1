// The one UTF-8 decoder: strict (no overlong forms, no encoded surrogates,
// nothing above U+10FFFF), giving up one byte at a time on invalid input.
#pragma once

#include <cstddef>

namespace kalvorn::utf8 {

// Length of the valid sequence that starts at p (1 for ASCII), or 0 when the
// byte at p does not start one. p < end.
inline size_t SequenceLength(const unsigned char* p, const unsigned char* end) {
  unsigned char c = *p;
  if (c < 0x80) return 1;
  size_t left = static_cast<size_t>(end - p);
  auto cont = [](unsigned char b) { return b >= 0x80 && b <= 0xBF; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;       // overlong
    else if (c == 0xED) hi = 0x9F;  // UTF-16 surrogates
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;       // overlong
    else if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// The code point of a sequence SequenceLength accepted with length n.
inline char32_t Decode(const unsigned char* p, size_t n) {
  if (n == 1) return p[0];
  char32_t r = p[0] & (n == 2 ? 0x1Fu : n == 3 ? 0x0Fu : 0x07u);
  for (size_t i = 1; i < n; ++i) r = (r << 6) | (p[i] & 0x3Fu);
  return r;
}

}  // namespace kalvorn::utf8
