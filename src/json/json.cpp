#include "json/json.h"

#include "base/utf8.h"

#include <atomic>
#include <charconv>
#include <cstring>
#include <functional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The scanner's helpers are lambdas over its cursor; left out of line they
// would reach the cursor through memory, which halves the speed.
#if defined(__GNUC__)
#define KALVORN_INLINE __attribute__((always_inline))
#else
#define KALVORN_INLINE
#endif

namespace kalvorn::json {

namespace {

using u8 = unsigned char;

constexpr char kHex[] = "0123456789abcdef";

// Byte classes inside a string literal: kStop ends a plain run for both
// modes ('"', '\\', control bytes); kStopHTML also for the HTML mode (<, >,
// & and 0xE2, the lead byte of U+2028/U+2029).
constexpr u8 kStop = 1;
constexpr u8 kStopHTML = 2;

// Indexed by the byte itself, so the scalar loop in scan needs one lookup per byte. Entries that
// stop plain mode carry both bits, which lets the HTML mode test kStopHTML alone.
constexpr auto kStringClass = [] {
  struct T {
    u8 v[256] = {};
  } t;
  for (int c = 0; c < 0x20; ++c) t.v[c] = kStop | kStopHTML;
  t.v[u8('"')] = t.v[u8('\\')] = kStop | kStopHTML;
  t.v[u8('<')] = t.v[u8('>')] = t.v[u8('&')] = t.v[0xE2] = kStopHTML;
  return t;
}();

// Exactly the four blanks JSON allows; form feed and vertical tab are not among them and so count
// as invalid characters.
constexpr bool isSpace(u8 c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
constexpr bool isDigit(u8 c) { return c >= '0' && c <= '9'; }
constexpr bool isHex(u8 c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Length of the valid UTF-8 sequence starting at p (p < end, *p >= 0x80), or
// 0 when the byte there does not start one; like a standard decoder, a
// broken sequence counts as one invalid byte.
inline size_t utf8Len(const u8* p, const u8* end) { return utf8::SequenceLength(p, end); }

// The length test comes first, so a sequence cut off by the end of the text is never read past.
// Masking the last bit accepts both 0xA8 and 0xA9 as third byte.
inline bool isLineSep(const u8* p, const u8* end) {  // U+2028 or U+2029
  return end - p >= 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8;
}

// Why a scan failed, enough to word a message.
enum class Err { None, Eof, BeginValue, BeginKey, AfterKey, AfterPair, AfterElem, AfterTop,
                 InString, InEscape, InUnicode, InNumber, InLiteral, Depth };

// off is the index of the byte that stopped the scan: for Eof it equals the input length, for
// Depth it is the bracket that went one level too deep.
struct ScanError {
  Err err = Err::None;
  size_t off = 0;
};

// The one scanner behind Valid, Compact and ReadTop: validates `in` and, when
// W, writes its compact form at `w`, which must have room for the input, the
// bytes the HTML escapes add, and 16 more (strings are copied 16 bytes at a
// time). Iterative: the open containers live in a bit stack,
// so deep nesting costs no machine stack.
template <bool W, bool H>
bool scan(const u8* const begin, const u8* const end, char*& wOut, ScanError* errOut) {
  const u8* p = begin;
  // Works on a local cursor; wOut is updated only on success, so a failed scan leaves the caller's
  // pointer where it was.
  char* w = wOut;
  uint64_t stack[(kMaxDepth + 63) / 64];  // bit set: 1 = object, 0 = array
  int depth = 0;
  Err err = Err::None;

  auto put = [&](char c) {
    if constexpr (W) *w++ = c;
  };
  auto push = [&](bool obj) {
    int i = depth++;
    if ((i & 63) == 0) stack[i >> 6] = 0;  // every word is set before it is read
    uint64_t bit = uint64_t(1) << (i & 63);
    // The bit has to be cleared as well as set, because a popped container leaves its old value
    // behind. In [{},[]] the inner array reuses the bit that {} had set to 1.
    if (obj) stack[i >> 6] |= bit;
    else stack[i >> 6] &= ~bit;
  };
  auto inObject = [&] { return (stack[(depth - 1) >> 6] >> ((depth - 1) & 63)) & 1; };

  // Skips white space; cheap when there is none (compact input), vectorised
  // for the indentation runs of pretty-printed input.
  auto skipSpace = [&]() KALVORN_INLINE {
    if (p == end || !isSpace(*p)) return;
    ++p;
#if defined(__SSE2__)
    // Loads a block only while 16 bytes remain, so nothing past the input is read; the scalar loop
    // below takes the tail.
    while (end - p >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i ws = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
      // Inverted, so a set bit marks a byte that is not white space. Six blanks before a quote
      // leave bit 6 as the lowest one set, and p moves on by 6.
      unsigned m = ~unsigned(_mm_movemask_epi8(ws)) & 0xFFFF;
      if (m != 0) {
        p += __builtin_ctz(m);
        return;
      }
      p += 16;
    }
#endif
    while (p != end && isSpace(*p)) ++p;
  };

  // p at the opening quote; on success p is just past the closing quote.
  auto str = [&]() KALVORN_INLINE -> bool {
    put('"');
    ++p;
    constexpr u8 stopMask = H ? kStopHTML : kStop;
    for (;;) {
#if defined(__SSE2__)
      while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i s = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                 _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
        // bytes <= 0x1F: max(v, 0x1F) == 0x1F
        s = _mm_or_si128(s, _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F)));
        if constexpr (H) {
          s = _mm_or_si128(s, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                           _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))));
          s = _mm_or_si128(s, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')),
                                           _mm_cmpeq_epi8(v, _mm_set1_epi8(char(0xE2)))));
        }
        // Stores the whole block before knowing how much of it is plain. w then advances only by
        // the plain part, so later output overwrites the surplus; this store is what needs the
        // spare room behind w.
        if constexpr (W) _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
        unsigned m = unsigned(_mm_movemask_epi8(s));
        if (m != 0) {
          unsigned k = unsigned(__builtin_ctz(m));
          p += k;
          if constexpr (W) w += k;
          // Enters the shared handling with p on the stop byte, just as the scalar loop does when
          // it finds one.
          goto special;
        }
        p += 16;
        if constexpr (W) w += 16;
      }
#endif
      while (p != end && !(kStringClass.v[*p] & stopMask)) put(char(*p++));
      // The text ended before the closing quote.
      if (p == end) {
        err = Err::Eof;
        return false;
      }
#if defined(__SSE2__)
    special:
#endif
      u8 c = *p;
      if (c == '"') {
        put('"');
        ++p;
        return true;
      }
      if (c == '\\') {
        // A backslash as the last byte has nothing to escape. p moves to the end so that the
        // offset agrees with Eof.
        if (end - p < 2) {
          p = end;
          err = Err::Eof;
          return false;
        }
        u8 e = p[1];
        switch (e) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            put('\\');
            put(char(e));
            p += 2;
            continue;
          case 'u':
            p += 2;
            for (int i = 0; i < 4; ++i) {
              if (p + i == end) {
                p = end;
                err = Err::Eof;
                return false;
              }
              if (!isHex(p[i])) {
                p += i;
                err = Err::InUnicode;
                return false;
              }
            }
            put('\\');
            put('u');
            if constexpr (W) {
              std::memcpy(w, p, 4);
              w += 4;
            }
            p += 4;
            continue;
          default:
            // Steps over the backslash so that the message names the byte after it, the q in "\q".
            ++p;
            err = Err::InEscape;
            return false;
        }
      }
      // Quotes and backslashes were dealt with above, so in plain mode only control bytes get this
      // far; they must be written as escapes in JSON.
      if (c < 0x20) {
        err = Err::InString;
        return false;
      }
      if constexpr (H) {
        if (c == 0xE2) {
          // 0xE2 also leads many other characters, such as the euro sign E2 82 AC. For those only
          // the lead byte is copied here, and the plain run picks up the rest.
          if (isLineSep(p, end)) {
            if constexpr (W) {
              std::memcpy(w, "\\u202", 5);
              w[5] = kHex[p[2] & 0xF];
              w += 6;
            }
            p += 3;
          } else {
            put(char(c));
            ++p;
          }
          continue;
        }
        // <, >, &
        if constexpr (W) {
          std::memcpy(w, "\\u00", 4);
          w[4] = kHex[c >> 4];
          w[5] = kHex[c & 0xF];
          w += 6;
        }
        ++p;
      }
    }
  };

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  auto number = [&]() KALVORN_INLINE -> bool {
    const u8* start = p;
    auto fail = [&] {
      // Input that stops too early, as in "-", "1." or "1e+", is reported as Eof rather than as a
      // bad character.
      err = p == end ? Err::Eof : Err::InNumber;
      return false;
    };
    if (*p == '-') ++p;
    if (p == end) return fail();
    // Nothing but a fraction or exponent may follow a leading 0. In 01 the number ends after the
    // 0, and the 1 is then refused by whatever state comes next.
    if (*p == '0') {
      ++p;
    } else if (isDigit(*p)) {
      while (p != end && isDigit(*p)) ++p;
    } else {
      return fail();
    }
    if (p != end && *p == '.') {
      ++p;
      if (p == end || !isDigit(*p)) return fail();
      while (p != end && isDigit(*p)) ++p;
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p != end && (*p == '+' || *p == '-')) ++p;
      if (p == end || !isDigit(*p)) return fail();
      while (p != end && isDigit(*p)) ++p;
    }
    if constexpr (W) {
      // A fixed 16-byte copy is one vector move; the slack makes it safe.
      if (p - start <= 16 && end - start >= 16) std::memcpy(w, start, 16);
      else std::memcpy(w, start, size_t(p - start));
      // Only the token's real length counts; surplus bytes from the 16-byte copy are overwritten
      // or cut off later.
      w += p - start;
    }
    return true;
  };

  // Compares byte by byte so that the error falls on the first wrong one: trux fails at offset 3,
  // while tru is Eof.
  auto literal = [&](const char* lit, size_t n) KALVORN_INLINE -> bool {
    for (size_t i = 0; i < n; ++i) {
      if (p == end) {
        err = Err::Eof;
        return false;
      }
      if (*p != u8(lit[i])) {
        err = Err::InLiteral;
        return false;
      }
      ++p;
    }
    if constexpr (W) {
      std::memcpy(w, lit, n);
      w += n;
    }
    return true;
  };

// From here the labels form a state machine: value reads one value or opens a container, key reads
// a member name and its colon, afterValue handles commas and closers, and top accepts only
// trailing white space. p is always the next unread byte.
value:
  skipSpace();
  if (p == end) {
    err = Err::Eof;
    goto fail;
  }
  switch (*p) {
    case '{':
    case '[': {
      bool obj = *p == '{';
      // Tested before push, which keeps the bit index inside the stack: kMaxDepth open containers
      // pass, and one more fails.
      if (depth == kMaxDepth) {
        err = Err::Depth;
        goto fail;
      }
      push(obj);
      put(char(*p));
      ++p;
      skipSpace();
      if (p == end) {
        err = Err::Eof;
        goto fail;
      }
      // The only place where a closer may directly follow the opener. After a comma control goes
      // to key or value, neither of which takes a closer, so [1,] and {"a":1,} are refused.
      if (*p == static_cast<unsigned char>(obj ? '}' : ']')) {
        put(char(*p));
        ++p;
        --depth;
        goto afterValue;
      }
      if (obj) goto key;
      goto value;
    }
    case '"':
      if (!str()) goto fail;
      goto afterValue;
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      if (!number()) goto fail;
      goto afterValue;
    case 't':
      if (!literal("true", 4)) goto fail;
      goto afterValue;
    case 'f':
      if (!literal("false", 5)) goto fail;
      goto afterValue;
    case 'n':
      if (!literal("null", 4)) goto fail;
      goto afterValue;
    default:
      err = Err::BeginValue;
      goto fail;
  }

key:  // p at the first byte after '{' or ',' and its white space, not at end
  if (*p != '"') {
    err = Err::BeginKey;
    goto fail;
  }
  if (!str()) goto fail;
  skipSpace();
  if (p == end) {
    err = Err::Eof;
    goto fail;
  }
  if (*p != ':') {
    err = Err::AfterKey;
    goto fail;
  }
  put(':');
  ++p;
  goto value;

// A closed container is itself a finished value of its parent, so closers come back here. Depth 0
// must be tested first, since inObject reads the bit at depth - 1.
afterValue:
  if (depth == 0) goto top;
  skipSpace();
  if (p == end) {
    err = Err::Eof;
    goto fail;
  }
  if (inObject()) {
    if (*p == ',') {
      put(',');
      ++p;
      skipSpace();
      if (p == end) {
        err = Err::Eof;
        goto fail;
      }
      goto key;
    }
    if (*p == '}') {
      put('}');
      ++p;
      --depth;
      goto afterValue;
    }
    err = Err::AfterPair;
    goto fail;
  }
  if (*p == ',') {
    put(',');
    ++p;
    goto value;
  }
  if (*p == ']') {
    put(']');
    ++p;
    --depth;
    goto afterValue;
  }
  err = Err::AfterElem;
  goto fail;

top:
  skipSpace();
  if (p != end) {
    err = Err::AfterTop;
    goto fail;
  }
  wOut = w;
  return true;

fail:
  if (errOut) {
    errOut->err = err;
    errOut->off = size_t(p - begin);
  }
  return false;
}

std::string errorMessage(std::string_view in, const ScanError& e) {
  // Eof and Depth return early because no single character is to blame for them. The others name
  // the byte at off: {"a" 1} gives "invalid character '1' after object key at offset 5".
  if (e.err == Err::Eof) return "unexpected end of JSON input";
  if (e.err == Err::Depth) return "exceeded max depth at offset " + std::to_string(e.off);
  u8 c = e.off < in.size() ? u8(in[e.off]) : 0;
  std::string m = "invalid character ";
  if (c >= 0x20 && c < 0x7F && c != '\'') {
    m += '\'';
    m += char(c);
    m += '\'';
  } else {
    switch (c) {
      case '\'': m += "'\\''"; break;
      case '\n': m += "'\\n'"; break;
      case '\r': m += "'\\r'"; break;
      case '\t': m += "'\\t'"; break;
      default:
        // Other control bytes and everything from 0x7F up are shown as hex, so 0xE9 appears as
        // '\xe9' and the message stays printable ASCII.
        m += "'\\x";
        m += kHex[c >> 4];
        m += kHex[c & 0xF];
        m += '\'';
    }
  }
  switch (e.err) {
    case Err::BeginValue: m += " looking for beginning of value"; break;
    case Err::AfterKey: m += " after object key"; break;
    case Err::AfterPair: m += " after object key:value pair"; break;
    case Err::AfterElem: m += " after array element"; break;
    case Err::AfterTop: m += " after top-level value"; break;
    case Err::BeginKey: m += " looking for beginning of object key string"; break;
    case Err::InString: m += " in string literal"; break;
    case Err::InEscape: m += " in string escape code"; break;
    case Err::InUnicode: m += " in \\u hexadecimal character escape"; break;
    case Err::InNumber: m += " in numeric literal"; break;
    case Err::InLiteral: m += " in literal"; break;
    default: break;
  }
  m += " at offset " + std::to_string(e.off);
  return m;
}

// Extra output bytes the HTML escapes can add: 5 per <, >, &, 3 per U+2028/9.
size_t htmlGrowth(std::string_view in) {
  // Counts over the whole text without tracking strings. In valid JSON these bytes occur only
  // inside strings, so the sum is exact there; invalid text merely gets more room than it uses.
  size_t extra = 0;
  const u8* p = reinterpret_cast<const u8*>(in.data());
  const u8* end = p + in.size();
  for (; p != end; ++p) {
    u8 c = *p;
    if (c == '<' || c == '>' || c == '&') extra += 5;
    else if (c == 0xE2 && isLineSep(p, end)) extra += 3;
  }
  return extra;
}

template <bool H>
bool compactInto(std::string& out, std::string_view in) {
  const u8* b = reinterpret_cast<const u8*>(in.data());
  size_t old = out.size();
  // 16 bytes of slack for the vector stores in strings.
  size_t room = in.size() + (H ? htmlGrowth(in) : 0) + 16;
  bool ok = false;
  // Gives scan the buffer without filling the new part first. The callback returns the final
  // length: the end of the output on success, the old length on failure, which drops any partial
  // output and keeps what was there.
  out.resize_and_overwrite(old + room, [&](char* buf, size_t) {
    char* w = buf + old;
    ok = scan<true, H>(b, b + in.size(), w, nullptr);
    return ok ? size_t(w - buf) : old;
  });
  return ok;
}

// Past the end of the valid value starting at p (no validation needed).
const char* skipValue(const char* p, const char* end) {
  auto skipString = [&](const char* q) {  // q at the opening quote
    for (++q;; ++q) {
      if (*q == '\\') ++q;
      else if (*q == '"') return q + 1;
    }
  };
  if (*p == '"') return skipString(p);
  if (*p == '{' || *p == '[') {
    // One counter serves both bracket kinds, as valid text is known to pair them correctly.
    // Strings are jumped over, so a brace inside one is not counted.
    size_t depth = 0;
    while (true) {
      char c = *p;
      if (c == '"') {
        p = skipString(p);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      else if ((c == '}' || c == ']') && --depth == 0) return p + 1;
      ++p;
    }
  }
  while (p != end && !isSpace(u8(*p)) && *p != ',' && *p != '}' && *p != ']') ++p;
  return p;
}

const char* skipSpaces(const char* p, const char* end) {
  while (p != end && isSpace(u8(*p))) ++p;
  return p;
}

}  // namespace

bool Valid(std::string_view in) {
  const u8* b = reinterpret_cast<const u8*>(in.data());
  // With W false nothing is written through this pointer, so null will do.
  char* none = nullptr;
  return scan<false, false>(b, b + in.size(), none, nullptr);
}

bool Compact(std::string& out, std::string_view in, Escape esc) {
  // Growing `out` could move the bytes `in` points into; work on a copy then.
  const char* o = out.data();
  // cppcheck-suppress invalidLifetime ; `copy` outlives the call that uses it
  if (!in.empty() && std::greater_equal<const char*>()(in.data(), o) &&
      std::less<const char*>()(in.data(), o + out.capacity())) {
    // The copy has its own storage, so the nested call does not meet this condition again.
    std::string copy(in);
    return Compact(out, copy, esc);
  }
  return esc == Escape::HTML ? compactInto<true>(out, in) : compactInto<false>(out, in);
}

// Looks for white space outside strings first, and leaves the grammar to Valid at the end.
bool IsCompact(std::string_view in) {
  const char* p = in.data();
  const char* const end = p + in.size();
  while (p < end) {
    char c = *p;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return false;
    if (c != '"') {
      ++p;
      continue;
    }
    // Jump to the closing quote: one not preceded by an odd run of backslashes.
    for (;;) {
      // The search starts after p, which is the opening quote or an escaped quote already passed.
      // One backslash before the quote found is odd, so the string goes on; two are an escaped
      // backslash, and the quote closes the string.
      const void* q = std::memchr(p + 1, '"', static_cast<size_t>(end - p - 1));
      if (q == nullptr) return false;
      const char* quote = static_cast<const char*>(q);
      const char* b = quote;
      while (b > p + 1 && b[-1] == '\\') --b;
      p = quote;
      if (((quote - b) & 1) == 0) break;
    }
    ++p;
  }
  // Still needed, because the loop above would let text such as {,} through.
  return Valid(in);
}

void AppendString(std::string& out, std::string_view s) {
  // Plain ASCII that is copied as is; everything else takes the slow path.
  static constexpr auto kSafe = [] {
    struct T {
      bool v[256] = {};
    } t;
    for (int c = 0x20; c < 0x80; ++c) t.v[c] = true;
    t.v[u8('"')] = t.v[u8('\\')] = t.v[u8('<')] = t.v[u8('>')] = t.v[u8('&')] = false;
    return t;
  }();
  // Room for the quotes and an unescaped copy; escapes may make the string grow further.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const u8* p = reinterpret_cast<const u8*>(s.data());
  const u8* end = p + s.size();
  // Alternates between copying a run of plain bytes in one piece and handling the single character
  // that ended it.
  while (p != end) {
    const u8* run = p;
    while (p != end && kSafe.v[*p]) ++p;
    out.append(reinterpret_cast<const char*>(run), size_t(p - run));
    if (p == end) break;
    u8 c = *p;
    if (c < 0x80) {
      char esc[6] = {'\\', 0, 0, 0, 0, 0};
      size_t n = 2;
      switch (c) {
        case '"': esc[1] = '"'; break;
        case '\\': esc[1] = '\\'; break;
        case '\b': esc[1] = 'b'; break;
        case '\f': esc[1] = 'f'; break;
        case '\n': esc[1] = 'n'; break;
        case '\r': esc[1] = 'r'; break;
        case '\t': esc[1] = 't'; break;
        default:  // other control bytes and <, >, &
          std::memcpy(esc, "\\u00", 4);
          esc[4] = kHex[c >> 4];
          esc[5] = kHex[c & 0xF];
          n = 6;
      }
      out.append(esc, n);
      ++p;
      continue;
    }
    size_t n = utf8Len(p, end);
    if (n == 0) {
      out += "\\ufffd";
      ++p;
    } else if (n == 3 && isLineSep(p, end)) {
      out += "\\u202";
      out += kHex[p[2] & 0xF];
      p += 3;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  out += '"';
}

void Writer::beforeValue() { afterKey_ = false; }

// Uses depth_ as it is now, so BeginObject raises it before the first Key and EndObject lowers it
// before the closing brace. With indent 2, members at depth 1 start after two blanks.
void Writer::newline() {
  out_ += '\n';
  out_.append(size_t(indent_) * size_t(depth_), ' ');
}

void Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  ++depth_;
  // One flag per open object: whether it has a member yet. Nothing follows the brace here, so an
  // object without keys stays {} even when indenting.
  hasMembers_.push_back(false);
}

void Writer::EndObject() {
  // Read before the pop, because it decides whether the closing brace gets a line of its own.
  // Without an open object the guards leave the empty vector and depth_ alone.
  bool had = !hasMembers_.empty() && hasMembers_.back();
  if (!hasMembers_.empty()) hasMembers_.pop_back();
  if (depth_ > 0) --depth_;
  if (had && indent_ > 0) newline();
  out_ += '}';
}

// Separators are written here and not by the value methods: a comma before every key but the first
// of its object. Each Key must therefore be followed by exactly one value. Key a, Int 1 and
// EndObject give {"a":1} with indent 0.
void Writer::Key(std::string_view key) {
  if (!hasMembers_.empty()) {
    if (hasMembers_.back()) out_ += ',';
    hasMembers_.back() = true;
  }
  if (indent_ > 0) newline();
  AppendString(out_, key);
  out_ += ':';
  if (indent_ > 0) out_ += ' ';
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
}

void Writer::Int(int64_t v) {
  beforeValue();
  // The longest int64 value takes 20 characters with its sign, so the conversion always fits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Null() {
  beforeValue();
  out_ += "null";
}

bool Writer::Raw(std::string_view raw) {
  // Compact leaves out_ unchanged on failure. A key written just before then still lacks its
  // value, and the caller has to supply one.
  if (!Compact(out_, raw, Escape::HTML)) return false;
  beforeValue();
  return true;
}

namespace {

std::atomic<uint64_t> fullScans{0};

// Validates `doc`; where its value starts.
Result<const char*> validated(std::string_view doc) {
  fullScans.fetch_add(1, std::memory_order_relaxed);
  ScanError e;
  const u8* b = reinterpret_cast<const u8*>(doc.data());
  char* none = nullptr;
  if (!scan<false, false>(b, b + doc.size(), none, &e)) return Fail(errorMessage(doc, e));
  return skipSpaces(doc.data(), doc.data() + doc.size());
}

// The members of the valid object at p.
void splitMembers(const char* p, const char* end, std::vector<Member>& members) {
  p = skipSpaces(p + 1, end);
  if (*p == '}') return;
  for (;;) {
    const char* start = p;
    const char* k = skipValue(p, end);
    std::string key = DecodeString(std::string_view(p, size_t(k - p)));
    p = skipSpaces(k, end);  // at ':'
    p = skipSpaces(p + 1, end);
    const char* v = skipValue(p, end);
    members.push_back(Member{std::move(key), std::string_view(p, size_t(v - p)), std::string_view(start, size_t(k - start))});
    p = skipSpaces(v, end);  // at ',' or '}'
    if (*p == '}') return;
    p = skipSpaces(p + 1, end);
  }
}

}  // namespace

Result<Kind> ReadTop(std::string_view doc, std::vector<Member>& members) {
  // Cleared before anything can fail, so an error or a value that is not an object leaves the list
  // empty, not holding earlier results.
  members.clear();
  auto p = validated(doc);
  if (!p) return Fail(std::move(p.error()));
  const char* end = doc.data() + doc.size();
  Kind kind = KindOf(std::string_view(*p, size_t(end - *p)));
  if (kind == Kind::Object) splitMembers(*p, end, members);
  return kind;
}

void ReadMembers(std::string_view object, std::vector<Member>& members) {
  members.clear();
  // KindOf looks at the first byte alone, so the view must start at the brace; with a blank in
  // front the list stays empty.
  if (KindOf(object) == Kind::Object) splitMembers(object.data(), object.data() + object.size(), members);
}

namespace {

// The elements of the valid array at p.
void splitElements(const char* p, const char* end, std::vector<std::string_view>& elements) {
  p = skipSpaces(p + 1, end);
  if (*p == ']') return;
  for (;;) {
    const char* v = skipValue(p, end);
    elements.emplace_back(p, size_t(v - p));
    p = skipSpaces(v, end);  // at ',' or ']'
    if (*p == ']') return;
    p = skipSpaces(p + 1, end);
  }
}

}  // namespace

Result<Kind> ReadElements(std::string_view doc, std::vector<std::string_view>& elements) {
  elements.clear();
  auto start = validated(doc);
  if (!start) return Fail(std::move(start.error()));
  const char* end = doc.data() + doc.size();
  Kind kind = KindOf(std::string_view(*start, size_t(end - *start)));
  if (kind == Kind::Array) splitElements(*start, end, elements);
  return kind;
}

void SplitElements(std::string_view array, std::vector<std::string_view>& elements) {
  elements.clear();
  if (KindOf(array) == Kind::Array) splitElements(array.data(), array.data() + array.size(), elements);
}

uint64_t FullScans() { return fullScans.load(std::memory_order_relaxed); }

Kind KindOf(std::string_view raw) {
  // Handled apart because raw[0] needs a byte. For valid values the first byte settles the kind,
  // and what is left for the default is a minus sign or a digit.
  if (raw.empty()) return Kind::Null;
  switch (raw[0]) {
    case 'n': return Kind::Null;
    case 't': case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default: return Kind::Number;
  }
}

namespace {

// Expects a code point up to 0x10FFFF that is not a surrogate; DecodeString sees to both. For
// example, 0x20AC falls in the three-byte range and gives E2 82 AC.
void appendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

// Value of the 4 hex digits at p, or -1 when there are not 4 of them.
int hex4(const u8* p, const u8* end) {
  if (end - p < 4) return -1;
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    u8 c = p[i];
    // Setting bit 0x20 maps A-F onto a-f, so one range covers both cases. The digits 00e9 add up
    // to 14 * 16 + 9 = 233.
    int d = isDigit(c) ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace

std::string DecodeString(std::string_view raw) {
  std::string out;
  if (raw.size() < 2) return out;
  // Leaves out the quotes at both ends without looking at them.
  const u8* p = reinterpret_cast<const u8*>(raw.data()) + 1;
  const u8* end = reinterpret_cast<const u8*>(raw.data()) + raw.size() - 1;
  // Escapes shrink when decoded, so the raw length is enough unless invalid bytes, which grow from
  // one byte to three, outweigh that.
  out.reserve(size_t(end - p));
  while (p < end) {
    const u8* run = p;
    while (p != end && *p < 0x80 && *p != '\\') ++p;
    out.append(reinterpret_cast<const char*>(run), size_t(p - run));
    if (p == end) break;
    if (*p >= 0x80) {
      size_t n = utf8Len(p, end);
      if (n == 0) {
        out += kReplacement;
        ++p;
      } else {
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
      }
      continue;
    }
    // Escape; the text is valid, so a byte follows.
    u8 e = p[1];
    p += 2;
    switch (e) {
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'u': break;
      default: out += char(e); continue;  // " \ /
    }
    int r = hex4(p, end);
    if (r < 0) {  // not reachable for valid input; keep the bytes
      out += "\\u";
      continue;
    }
    p += 4;
    if (r >= 0xD800 && r <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
      int lo = hex4(p + 2, end);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        appendUTF8(out, 0x10000 + ((uint32_t(r) - 0xD800) << 10) + (uint32_t(lo) - 0xDC00));
        p += 6;
        continue;
      }
    }
    if (r >= 0xD800 && r <= 0xDFFF) out += kReplacement;
    else appendUTF8(out, uint32_t(r));
  }
  return out;
}

std::optional<int64_t> ParseInt(std::string_view raw) {
  size_t i = 0;
  bool neg = false;
  if (i < raw.size() && raw[i] == '-') {
    neg = true;
    ++i;
  }
  // Refuses an empty text as well as a lone minus sign.
  if (i == raw.size()) return std::nullopt;
  if (raw[i] == '0' && raw.size() - i > 1) return std::nullopt;  // leading zero
  // The negative range reaches one further, so -9223372036854775808 is accepted while the same
  // digits without the sign are not.
  const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  uint64_t v = 0;
  for (; i < raw.size(); ++i) {
    u8 c = u8(raw[i]);
    if (!isDigit(c)) return std::nullopt;
    uint64_t d = c - '0';
    // Tests v * 10 + d <= limit without computing a product that could overflow. With v =
    // 922337203685477580 and the positive limit, a 7 still fits and an 8 does not.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (neg) return v == 0 ? 0 : int64_t(0 - v);  // 0 - v wraps to the negative value
  return int64_t(v);
}

bool FoldEqual(std::string_view key, std::string_view field) {
  // Next unit of s at i, folded: ASCII letters to lower case, the Kelvin sign
  // to 'k', the long s to 's'; other bytes stand for themselves (+0x100 for
  // non-ASCII, so they never equal a folded ASCII letter).
  auto next = [](std::string_view s, size_t& i) -> int {
    u8 c = u8(s[i]);
    if (c < 0x80) {
      ++i;
      return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
    }
    if (c == 0xE2 && s.size() - i >= 3 && u8(s[i + 1]) == 0x84 && u8(s[i + 2]) == 0xAA) {
      i += 3;
      return 'k';
    }
    if (c == 0xC5 && s.size() - i >= 2 && u8(s[i + 1]) == 0xBF) {
      i += 2;
      return 's';
    }
    ++i;
    return 0x100 + c;
  };
  // Two separate indices, because equal units can differ in length: the Kelvin sign takes three
  // bytes and matches a one-byte k.
  size_t i = 0, j = 0;
  while (i < key.size() && j < field.size())
    if (next(key, i) != next(field, j)) return false;
  // Both sides must be used up, so a mere prefix is not a match; two empty names are equal.
  return i == key.size() && j == field.size();
}

}  // namespace kalvorn::json
