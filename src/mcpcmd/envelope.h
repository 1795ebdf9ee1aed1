// One JSON-RPC message read once: where the members the bridge reads lie in
// its text, so that no reader has to scan it again.
//
// The key rule, kept as the readers had it and now written here only: the
// last member of a name counts, and a name matches
//   letter case aside (json::FoldEqual): id, method, result and error at
//     the top, which tell a message's kind and match replies; requestId,
//     name, uri and _meta in params, for the cancel and the headers; and the
//     result of an initialize, for the version it agreed;
//   exactly: params.arguments and the params._meta the bridge's own tool listing
//     copies; a result's tools and nextCursor; the method of the host's
//     list-changed notice; a host error's own id and error (each once, with
//     no result or method); every member below those.
// Both matches are kept for each top-level name, as they may differ: with a
// "params" and a "Params" after it, the kind is told from the second and the
// arguments are taken from the first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace kalvorn::mcpcmd {

// Where a raw value lies in the text it was read from; empty when absent
// (a JSON value is never empty). Offsets, so a moved text keeps them true.
struct Span {
  uint32_t off = 0;
  uint32_t len = 0;
  explicit operator bool() const { return len != 0; }
  std::string_view in(std::string_view text) const { return text.substr(off, len); }
};

// One top-level name: its last match letter case aside, its last exact match.
struct Field {
  Span folded, exact;
};

// Kept small: it rides on every answer read and its call.
struct Spans {
  Field id, method, result, error;
  Span params;  // folded
  // In the exact params, exactly.
  Span arguments, exactMeta;
  uint8_t ids = 0, errors = 0;  // members named id, error exactly, counted up to 2
  bool object = false;          // the text is one valid JSON object
};

// What the folded params hold that tells what a message is about, letter
// case aside; only Classify keeps what it needs of it.
struct About {
  Span requestId, name, uri, meta;
};

// Reads `text` with one validating scan; `members` is scratch.
Spans Read(std::string_view text, std::vector<json::Member>& members, About* about = nullptr);

// A view of a text and its spans; the text must outlive it.
class Envelope {
 public:
  Envelope() = default;
  Envelope(std::string_view text, const Spans& s) : text_(text), s_(s) {}
  // Reads a message from the host.
  static Envelope Of(std::string_view text, std::vector<json::Member>& members) {
    return Envelope(text, Read(text, members));
  }

  std::string_view text() const { return text_; }
  const Spans& spans() const { return s_; }
  bool object() const { return s_.object; }
  std::string_view get(Span s) const { return s.in(text_); }
  std::string_view id() const { return get(s_.id.folded); }
  std::string_view method() const { return get(s_.method.folded); }
  std::string_view result() const { return get(s_.result.folded); }
  std::string_view exactResult() const { return get(s_.result.exact); }
  std::string_view arguments() const { return get(s_.arguments); }
  std::string_view exactMeta() const { return get(s_.exactMeta); }
  std::string_view params() const { return get(s_.params); }

  // A reply: an id, a result or an error, and no method.
  bool IsReply() const { return s_.id.folded && (s_.result.folded || s_.error.folded) && !s_.method.folded; }
  bool IsReplyTo(std::string_view id) const;
  // The host's own error for `id`: exactly one exact id naming it, exactly
  // one exact error object with one integer code and one string message, and
  // no exact result or method. `code` gets the error's code.
  bool IsErrorFor(std::string_view id, std::vector<json::Member>& members, int64_t* code = nullptr) const;
  // The exact method's decoded value, when it is a string and reads `want`.
  bool MethodIs(std::string_view want) const;

  // Edits, each giving a new text built from spans of this one, unscanned.
  // The value of a top-level member (the folded match) replaced by `raw`, or
  // the text unchanged when it has none.
  std::string WithID(std::string_view raw) const;
  // params._meta (folded) with the members `raw` (an object's inner text,
  // like "\"a\":1"), which come after its own and so win; a _meta made when
  // params has none, params made when the message has none.
  std::string WithMeta(std::string_view members, std::vector<json::Member>& scratch) const;
  // The result object (folded) with the members `members` after its own.
  std::string WithResult(std::string_view members) const;
  // The params object (folded) with the members `members` after its own;
  // params made when the message has none.
  std::string WithParams(std::string_view members) const;
  // The top-level members whose keys read `key` exactly, taken out.
  std::string Without(std::string_view key, std::vector<json::Member>& scratch) const;

 private:
  std::string_view text_;
  Spans s_;
};

// `text` with the value at `s` replaced by `raw`.
std::string Splice(std::string_view text, Span s, std::string_view raw);
// Appends `object` (an object's raw text) with `members` (an object's inner
// text, like "\"a\":1") after its own.
void AppendWithMembers(std::string& out, std::string_view object, std::string_view members);

// `text` (one JSON object) with `members` after those of its params._meta,
// from spans found before: `params` the params object (none: the text has
// none, and gets one), `meta` its _meta object (none: params gets one).
std::string WithMetaMembers(std::string_view text, Span params, Span meta, std::string_view members);

// Whether two raw ids name the same request: the same text, or the same
// string or integer written another way ("a" and "\u0061", 1 and 1.0 aside).
bool SameID(std::string_view a, std::string_view b);

// The raw id of the bridge's own n-th request of a kind ("tools" -> "kalvorn-tools-1").
std::string OwnID(std::string_view kind, uint64_t n);

}  // namespace kalvorn::mcpcmd
