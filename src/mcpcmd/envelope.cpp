/*
 * Scans a JSON-RPC message once, keeps the places of its members as offsets, and uses them to
 * answer questions about the message and to build edited copies. Read fills the Spans that an
 * Envelope holds beside the text. Edits cut the text at those offsets through Splice or
 * appendMembers; Without instead lists the top-level members again and joins those it keeps. An
 * edit returns a new string, which must be read anew before its own members are looked up.
 */
#include "mcpcmd/envelope.h"

namespace kalvorn::mcpcmd {

namespace {

// `value` must be a view into `text` itself, not a copy, since the offset is the distance between
// their pointers: in {"id":7} the value 7 gives offset 6, length 1.
Span spanOf(std::string_view text, std::string_view value) {
  return Span{static_cast<uint32_t>(value.data() - text.data()), static_cast<uint32_t>(value.size())};
}

// A key's first byte, folded when an ASCII letter: no name matched here
// starts with a byte that folds from anything else (k and s do), so one
// comparison picks the only name a key may match.
char first(std::string_view key) {
  char c = key.empty() ? '\0' : key[0];
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Whether the member matches `name`, and then whether exactly.
bool note(Field& f, std::string_view text, const json::Member& m, std::string_view name) {
  // Most keys are written as named: no folding for them.
  bool exact = std::string_view(m.key) == name;
  if (!exact && !json::FoldEqual(m.key, name)) return false;
  f.folded = spanOf(text, m.value);
  if (exact) f.exact = f.folded;
  return exact;
}

// FoldEqual, quicker for a key written as named.
bool folds(std::string_view key, std::string_view name) { return key == name || json::FoldEqual(key, name); }

// The top-level object of a text read as one, white space around it aside.
Span whole(std::string_view text) {
  // Only white space can stand outside a valid object, so the outermost braces are its own,
  // whatever braces its strings hold; a text with none must not get here.
  size_t open = text.find('{'), close = text.find_last_of('}');
  return Span{static_cast<uint32_t>(open), static_cast<uint32_t>(close + 1 - open)};
}

bool isObject(std::string_view text, Span s) { return s && json::KindOf(s.in(text)) == json::Kind::Object; }

// The object at `s` with `members` after its own.
std::string appendMembers(std::string_view text, Span s, std::string_view members) {
  std::string out;
  out.reserve(text.size() + members.size() + 1);
  out.append(text.substr(0, s.off));
  AppendWithMembers(out, s.in(text), members);
  out.append(text.substr(s.off + s.len));
  return out;
}

}  // namespace

// An absent span is offset 0, length 0 and would put `raw` before the text, so callers test the
// span first.
std::string Splice(std::string_view text, Span s, std::string_view raw) {
  std::string out;
  out.reserve(text.size() - s.len + raw.size());
  out.append(text.substr(0, s.off)).append(raw).append(text.substr(s.off + s.len));
  return out;
}

void AppendWithMembers(std::string& out, std::string_view object, std::string_view members) {
  // The search starts past the opening brace: in { } it stops at index 2, the closing brace, so no
  // comma is written; in {"a":1} it stops at 1, so one is. `members` must not be empty, or that
  // comma would trail.
  bool empty = object.find_first_not_of(" \t\r\n", 1) == object.size() - 1;
  out.append(object.substr(0, object.size() - 1));
  if (!empty) out += ',';
  out.append(members).push_back('}');
}

Spans Read(std::string_view text, std::vector<json::Member>& members, About* about) {
  Spans s;
  members.clear();
  // Offsets are 32 bits; no line or answer the bridge takes comes near that.
  if (text.size() > UINT32_MAX) return s;
  auto kind = json::ReadTop(text, members);
  if (!kind || *kind != json::Kind::Object) return s;
  s.object = true;
  Field params;
  for (const auto& m : members) {
    switch (first(m.key)) {
      case 'i':
        // note runs before the count is tested, so the span still moves to the last id once the
        // count stands at 2.
        if (note(s.id, text, m, "id") && s.ids < 2) ++s.ids;
        break;
      case 'm': note(s.method, text, m, "method"); break;
      case 'p': note(params, text, m, "params"); break;
      case 'r': note(s.result, text, m, "result"); break;
      case 'e':
        if (note(s.error, text, m, "error") && s.errors < 2) ++s.errors;
        break;
      default: break;
    }
  }
  s.params = params.folded;
  // The params' own members; the line was validated whole. The top-level
  // members are done with, so their room takes these.
  auto exactMembers = [&] {
    for (const auto& m : members) {
      std::string_view key = m.key;
      if (key == "arguments") s.arguments = spanOf(text, m.value);
      else if (key == "_meta") s.exactMeta = spanOf(text, m.value);
    }
  };
  // No value starts at offset 0, as the object's brace comes before it, so equal offsets mean one
  // and the same member, or none at all. A lone "Params" leaves the exact offset at 0 and the two
  // differ.
  bool same = params.exact.off == params.folded.off;
  About ignored;
  About& a = about ? *about : ignored;
  if (isObject(text, params.folded)) {
    json::ReadMembers(params.folded.in(text), members);
    for (const auto& m : members) {
      Span* to = nullptr;
      switch (first(m.key)) {
        case 'r': to = folds(m.key, "requestId") ? &a.requestId : nullptr; break;
        case 'n': to = folds(m.key, "name") ? &a.name : nullptr; break;
        case 'u': to = folds(m.key, "uri") ? &a.uri : nullptr; break;
        case '_': to = folds(m.key, "_meta") ? &a.meta : nullptr; break;
        default: break;
      }
      if (to) *to = spanOf(text, m.value);
    }
    if (same) exactMembers();
  }
  // Rare: a "params" and a "Params" after it.
  if (!same && isObject(text, params.exact)) {
    json::ReadMembers(params.exact.in(text), members);
    exactMembers();
  }
  return s;
}

bool Envelope::IsReplyTo(std::string_view id) const { return IsReply() && SameID(this->id(), id); }

bool Envelope::IsErrorFor(std::string_view id, std::vector<json::Member>& members, int64_t* code) const {
  if (s_.ids != 1 || s_.errors != 1 || s_.result.exact || s_.method.exact) return false;
  std::string_view error = get(s_.error.exact);
  if (!SameID(get(s_.id.exact), id) || json::KindOf(error) != json::Kind::Object) return false;
  json::ReadMembers(error, members);
  int codes = 0, messages = 0;
  for (const auto& m : members) {
    if (m.key == "code") {
      auto n = json::ParseInt(m.value);
      // A wrong value adds 2, so the sum can't come back to 1: a good code and a bad one make 3.
      // `code` is written before the verdict and counts only when this returns true.
      codes += n ? 1 : 2;
      if (n && code) *code = *n;
    } else if (m.key == "message") messages += json::KindOf(m.value) == json::Kind::String ? 1 : 2;
  }
  return codes == 1 && messages == 1;
}

bool Envelope::MethodIs(std::string_view want) const {
  std::string_view m = get(s_.method.exact);
  return json::KindOf(m) == json::Kind::String && json::DecodeString(m) == want;
}

std::string Envelope::WithID(std::string_view raw) const {
  if (!s_.id.folded) return std::string(text_);
  return Splice(text_, s_.id.folded, raw);
}

std::string Envelope::WithMeta(std::string_view members, std::vector<json::Member>& scratch) const {
  if (members.empty() || !s_.object) return std::string(text_);
  std::string meta = "{";
  meta.append(members).push_back('}');
  // The folded _meta, found in params' members: they were validated.
  Span at;
  if (isObject(text_, s_.params)) {
    // Spans hold only the exact _meta, so the folded one is looked up here; the last match wins.
    json::ReadMembers(get(s_.params), scratch);
    for (const auto& m : scratch)
      if (json::FoldEqual(m.key, "_meta")) at = spanOf(text_, m.value);
  }
  // By what is there: a _meta object grows, a _meta of another kind such as null is replaced, a
  // params object gains a _meta, params of another kind such as [1] are replaced whole, and a
  // message without params gets them.
  if (isObject(text_, at)) return appendMembers(text_, at, members);
  if (at) return Splice(text_, at, meta);
  if (isObject(text_, s_.params)) return appendMembers(text_, s_.params, "\"_meta\":" + meta);
  if (s_.params) return Splice(text_, s_.params, "{\"_meta\":" + meta + "}");
  return appendMembers(text_, whole(text_), "\"params\":{\"_meta\":" + meta + "}");
}

std::string Envelope::WithResult(std::string_view members) const {
  if (members.empty() || !isObject(text_, s_.result.folded)) return std::string(text_);
  return appendMembers(text_, s_.result.folded, members);
}

std::string Envelope::WithParams(std::string_view members) const {
  if (members.empty() || !s_.object) return std::string(text_);
  if (isObject(text_, s_.params)) return appendMembers(text_, s_.params, members);
  std::string params = "{";
  params.append(members).push_back('}');
  if (s_.params) return Splice(text_, s_.params, params);
  return appendMembers(text_, whole(text_), "\"params\":" + params);
}

std::string Envelope::Without(std::string_view key, std::vector<json::Member>& scratch) const {
  if (!s_.object) return std::string(text_);
  Span all = whole(text_);
  json::ReadMembers(all.in(text_), scratch);
  std::string out(text_.substr(0, all.off + 1));
  bool first = true;
  for (const auto& m : scratch) {
    if (m.key == key) continue;
    if (!first) out += ',';
    first = false;
    // Key, colon and value are copied as one stretch of the source, with the spacing between them;
    // spacing around commas is dropped, so {"a":1, "b":2} without a becomes {"b":2}.
    out.append(m.rawKey.data(), static_cast<size_t>(m.value.data() + m.value.size() - m.rawKey.data()));
  }
  out.append(text_.substr(all.off + all.len - 1));
  return out;
}

// Both spans, when present, must be of objects and `members` must not be empty, as the new members
// go in before the last byte of the span.
std::string WithMetaMembers(std::string_view text, Span params, Span meta, std::string_view members) {
  if (meta) return appendMembers(text, meta, members);
  std::string made = "\"_meta\":{";
  made.append(members).push_back('}');
  if (params) return appendMembers(text, params, made);
  return appendMembers(text, whole(text), "\"params\":{" + made + "}");
}

bool SameID(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto ka = json::KindOf(a), kb = json::KindOf(b);
  if (ka != kb) return false;
  if (ka == json::Kind::String) return json::DecodeString(a) == json::DecodeString(b);
  if (ka == json::Kind::Number) {
    auto x = json::ParseInt(a), y = json::ParseInt(b);
    return x && y && *x == *y;
  }
  return false;
}

std::string OwnID(std::string_view kind, uint64_t n) {
  std::string id;
  // The result carries its quotes, so it can go into a message as a raw value, as WithID takes it.
  json::AppendString(id, "kalvorn-" + std::string(kind) + "-" + std::to_string(n));
  return id;
}

}  // namespace kalvorn::mcpcmd
