// A small JSON scanner and writer with byte-exact behaviour:
// - validation is grammar only (bytes inside strings are not checked as UTF-8,
//   any \uXXXX is accepted, any number form the grammar allows);
// - compaction removes white space outside strings and changes nothing else,
//   optionally escaping <, >, & and U+2028/U+2029 inside strings;
// - the writer escapes strings the same way and turns invalid UTF-8 into \ufffd.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kalvorn::json {

// Arrays and objects nested deeper than this make a text invalid.
inline constexpr int kMaxDepth = 10000;

// True when `in` holds exactly one JSON value, with optional white space
// (space, tab, CR, LF) before and after it, nested at most kMaxDepth deep.
bool Valid(std::string_view in);

enum class Escape {
  None,  // copy every byte of strings unchanged
  HTML,  // write <, >, & as \u003c \u003e \u0026 and U+2028/9 as \u2028 \u2029
};

// Appends the compact form of `in` to `out` and returns true; when `in` is
// not valid JSON returns false and leaves `out` as it was.
bool Compact(std::string& out, std::string_view in, Escape esc);

// True when `in` is valid JSON that Compact with Escape::None would copy
// unchanged: no white space outside strings, before or after it.
bool IsCompact(std::string_view in);

// Appends `s` as a JSON string literal: quotes, backslashes and control
// characters escaped (\b \f \n \r \t, else \u00xx), <, >, &, U+2028 and
// U+2029 escaped, and every byte that is not part of valid UTF-8 written as
// \ufffd. All other bytes, DEL included, are copied.
void AppendString(std::string& out, std::string_view s);

// Streams a document of objects, strings, integers, null and embedded raw
// JSON, either compact (indent 0) or indented like a pretty printer with
// `indent` blanks per level and no trailing line feed.
class Writer {
 public:
  explicit Writer(std::string& out, int indent = 0) : out_(out), indent_(indent) {}
  void BeginObject();
  void EndObject();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Null();
  // Embeds a raw JSON value in compact form with HTML escapes; returns false
  // (writing nothing) when `raw` is not valid JSON.
  bool Raw(std::string_view raw);

 private:
  void beforeValue();
  void newline();
  std::string& out_;
  int indent_;
  int depth_ = 0;
  bool afterKey_ = false;
  std::vector<bool> hasMembers_;
};

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Member {
  std::string key;         // decoded key
  std::string_view value;  // raw value text, no surrounding white space
  std::string_view rawKey;  // the key's literal, quotes included
};

// How many texts ReadTop and ReadElements have validated: the full scans a
// reader costs, for tests and benchmarks to count.
uint64_t FullScans();

// Parses `doc` as exactly one JSON value. Returns an error with a short
// message on a syntax error; otherwise the top-level kind and, when it is an
// object, its members in document order (duplicates kept).
Result<Kind> ReadTop(std::string_view doc, std::vector<Member>& members);

// The members of an object value already known to be valid (a Member's
// value), without validating it again; none when it is not an object.
void ReadMembers(std::string_view object, std::vector<Member>& members);

// The same for an array: its elements' raw texts, in order.
Result<Kind> ReadElements(std::string_view doc, std::vector<std::string_view>& elements);
// The elements of an array value already known to be valid, without
// validating it again; none when it is not an array.
void SplitElements(std::string_view array, std::vector<std::string_view>& elements);

// Kind of a raw value taken from a Member (it is known to be valid).
Kind KindOf(std::string_view raw);

// Decodes a valid raw string literal (with its quotes): escapes resolved,
// lone or broken surrogates and invalid UTF-8 turned into U+FFFD.
std::string DecodeString(std::string_view raw);

// An integer literal without fraction or exponent that fits int64.
std::optional<int64_t> ParseInt(std::string_view raw);

// Field name match that ignores letter case (ASCII, plus the Kelvin sign and
// long s, which fold to k and s).
bool FoldEqual(std::string_view key, std::string_view field);

}  // namespace kalvorn::json
