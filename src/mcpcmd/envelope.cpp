#include "mcpcmd/envelope.h"

namespace kalvorn::mcpcmd {

namespace {

Span spanOf(std::string_view text, std::string_view value) {
  return Span{static_cast<uint32_t>(value.data() - text.data()), static_cast<uint32_t>(value.size())};
}

void note(Field& f, std::string_view text, const json::Member& m, std::string_view name) {
  if (!json::FoldEqual(m.key, name)) return;
  f.folded = spanOf(text, m.value);
  if (m.key == name) {
    f.exact = f.folded;
    ++f.exactCount;
  }
}

// The top-level object of a text read as one, white space around it aside.
Span whole(std::string_view text) {
  size_t open = text.find('{'), close = text.find_last_of('}');
  return Span{static_cast<uint32_t>(open), static_cast<uint32_t>(close + 1 - open)};
}

bool isObject(std::string_view text, Span s) { return s && json::KindOf(s.in(text)) == json::Kind::Object; }

// `text` with the value at `s` replaced by `raw`.
std::string splice(std::string_view text, Span s, std::string_view raw) {
  std::string out;
  out.reserve(text.size() - s.len + raw.size());
  out.append(text.substr(0, s.off)).append(raw).append(text.substr(s.off + s.len));
  return out;
}

// The object at `s` with `members` after its own.
std::string appendMembers(std::string_view text, Span s, std::string_view members) {
  std::string_view object = s.in(text);
  bool empty = object.find_first_not_of(" \t\r\n", 1) == object.size() - 1;
  std::string out;
  out.reserve(text.size() + members.size() + 1);
  out.append(text.substr(0, s.off + s.len - 1));
  if (!empty) out += ',';
  out.append(members).append(text.substr(s.off + s.len - 1));
  return out;
}

}  // namespace

Spans Read(std::string_view text, std::vector<json::Member>& members) {
  Spans s;
  members.clear();
  // Offsets are 32 bits; no line or answer the bridge takes comes near that.
  if (text.size() > UINT32_MAX) return s;
  auto kind = json::ReadTop(text, members);
  if (!kind || *kind != json::Kind::Object) return s;
  s.object = true;
  for (const auto& m : members) {
    note(s.id, text, m, "id");
    note(s.method, text, m, "method");
    note(s.params, text, m, "params");
    note(s.result, text, m, "result");
    note(s.error, text, m, "error");
  }
  // The params' own members; the line was validated whole. The top-level
  // members are done with, so their room takes these.
  auto exactMembers = [&] {
    for (const auto& m : members) {
      if (m.key == "arguments") s.arguments = spanOf(text, m.value);
      else if (m.key == "_meta") s.exactMeta = spanOf(text, m.value);
    }
  };
  bool same = s.params.exact.off == s.params.folded.off;
  if (isObject(text, s.params.folded)) {
    json::ReadMembers(s.params.folded.in(text), members);
    for (const auto& m : members) {
      if (json::FoldEqual(m.key, "requestId")) s.requestId = spanOf(text, m.value);
      else if (json::FoldEqual(m.key, "name")) s.name = spanOf(text, m.value);
      else if (json::FoldEqual(m.key, "uri")) s.uri = spanOf(text, m.value);
      else if (json::FoldEqual(m.key, "_meta")) s.meta = spanOf(text, m.value);
    }
    if (same) exactMembers();
  }
  // Rare: a "params" and a "Params" after it.
  if (!same && isObject(text, s.params.exact)) {
    json::ReadMembers(s.params.exact.in(text), members);
    exactMembers();
  }
  return s;
}

bool Envelope::IsReplyTo(std::string_view id) const { return IsReply() && SameID(this->id(), id); }

bool Envelope::IsErrorFor(std::string_view id, std::vector<json::Member>& members, int64_t* code) const {
  if (s_.id.exactCount != 1 || s_.error.exactCount != 1 || s_.result.exact || s_.method.exact) return false;
  std::string_view error = get(s_.error.exact);
  if (!SameID(get(s_.id.exact), id) || json::KindOf(error) != json::Kind::Object) return false;
  json::ReadMembers(error, members);
  int codes = 0, messages = 0;
  for (const auto& m : members) {
    if (m.key == "code") {
      auto n = json::ParseInt(m.value);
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
  return splice(text_, s_.id.folded, raw);
}

std::string Envelope::WithMeta(std::string_view members) const {
  if (members.empty() || !s_.object) return std::string(text_);
  std::string meta = "{";
  meta.append(members).push_back('}');
  if (isObject(text_, s_.meta)) return appendMembers(text_, s_.meta, members);
  if (s_.meta) return splice(text_, s_.meta, meta);
  if (isObject(text_, s_.params.folded)) return appendMembers(text_, s_.params.folded, "\"_meta\":" + meta);
  if (s_.params.folded) return splice(text_, s_.params.folded, "{\"_meta\":" + meta + "}");
  return appendMembers(text_, whole(text_), "\"params\":{\"_meta\":" + meta + "}");
}

std::string Envelope::WithResult(std::string_view members) const {
  if (members.empty() || !isObject(text_, s_.result.folded)) return std::string(text_);
  return appendMembers(text_, s_.result.folded, members);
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
    out.append(m.rawKey.data(), static_cast<size_t>(m.value.data() + m.value.size() - m.rawKey.data()));
  }
  out.append(text_.substr(all.off + all.len - 1));
  return out;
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
  json::AppendString(id, "kalvorn-" + std::string(kind) + "-" + std::to_string(n));
  return id;
}

}  // namespace kalvorn::mcpcmd
