#include "mcpcmd/tool_headers.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include "base/quote.h"
#include "json/json.h"
#include "transport/transport.h"

namespace kalvorn::mcpcmd {

namespace {

constexpr std::string_view kAnnotation = "x-mcp-header";
// Deeper parts of a schema are not walked.
constexpr int kMaxSchemaDepth = 64;

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

constexpr bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char* spaces(const char* p) {
  while (isSpace(*p)) ++p;
  return p;
}

// Past the string literal at p; `escaped` tells whether it has escapes.
const char* stringEnd(const char* p, bool& escaped) {
  for (++p; *p != '"'; ++p) {
    if (*p == '\\') {
      escaped = true;
      ++p;
    }
  }
  return p + 1;
}

// Whether the raw string literal reads x-mcp-header once decoded.
bool isAnnotation(std::string_view raw, bool escaped) {
  if (!escaped) return raw.substr(1, raw.size() - 2) == kAnnotation;
  // Not longer than every character written as \uXXXX.
  return raw.size() <= 6 * kAnnotation.size() + 2 && json::DecodeString(raw) == kAnnotation;
}

// Past the end of the valid JSON value at p, which lies inside a container
// (so a delimiter follows it). With `annotated`, also notes whether a key
// anywhere in it reads x-mcp-header.
const char* skip(const char* p, bool* annotated = nullptr) {
  size_t depth = 0;
  do {
    switch (*p) {
      case '"': {
        const char* start = p;
        bool escaped = false;
        p = stringEnd(p, escaped);
        if (annotated && !*annotated && *spaces(p) == ':' &&
            isAnnotation(std::string_view(start, size_t(p - start)), escaped))
          *annotated = true;
        continue;
      }
      case '{': case '[': ++depth; break;
      case '}': case ']': --depth; break;
      default:
        if (depth == 0) {  // a number or a literal
          while (!isSpace(*p) && *p != ',' && *p != '}' && *p != ']') ++p;
          return p;
        }
        break;
    }
    ++p;
  } while (depth > 0);
  return p;
}

// Whether a key anywhere in the valid JSON object reads x-mcp-header.
bool holdsAnnotation(std::string_view object) {
  bool annotated = false;
  skip(object.data(), &annotated);
  return annotated;
}

// A header field name folded for the uniqueness check (names are tokens:
// ASCII only).
std::string folded(std::string_view name) {
  std::string s(name);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// A schema's x-mcp-header annotations, checked as the tool is listed. An
// annotation is only of use on a property reached from the root through
// `properties` alone, on a string, integer or boolean; anywhere else (under
// items, a composition, a $ref's target) it spoils the whole tool.
//
// The schema is read once, each object member by member and each value where
// it stands, so a deep schema costs no more than a flat one. The first
// reason in reading order is the one given; a property's type, which may
// follow its annotation, is checked at the end of its object, where an
// earlier annotation's reason replaces any found since. After a reason the
// rest is only skipped.
template <class Param>
class Annotations {
 public:
  explicit Annotations(std::vector<Param>& out) : out_(out) {}

  // Empty when the schema's annotations are sound, else why not.
  std::string Check(std::string_view schema) {
    visit(schema.data(), false, true, 0);
    return std::move(reason_);
  }

 private:
  // Calls f(key, value) for each member of the object at p, keys decoded;
  // f returns past the value. Returns past the object.
  template <class F>
  static const char* members(const char* p, F&& f) {
    p = spaces(p + 1);
    if (*p == '}') return p + 1;
    std::string decoded;
    for (;;) {
      const char* start = p;
      bool escaped = false;
      p = stringEnd(p, escaped);
      std::string_view key(start + 1, size_t(p - start - 2));
      if (escaped) key = decoded = json::DecodeString(std::string_view(start, size_t(p - start)));
      p = spaces(spaces(p) + 1);  // past the colon
      p = spaces(f(key, p));
      if (*p == '}') return p + 1;
      p = spaces(p + 1);  // past the comma
    }
  }

  // Too deep to walk: only an annotation in it is wrong, as it cannot be checked.
  const char* tooDeep(const char* p) {
    bool annotated = false;
    p = skip(p, &annotated);
    if (annotated && reason_.empty()) reason_ = "its input schema is nested too deeply";
    return p;
  }

  const char* visit(const char* p, bool property, bool reachable, int depth) {
    if (!reason_.empty()) return skip(p);
    if (depth > kMaxSchemaDepth) return tooDeep(p);
    std::string_view type;             // the last one counts
    std::optional<std::string> first;  // the first annotation accepted here, its type unchecked
    p = members(p, [&](std::string_view key, const char* v) {
      const char* end;
      if (!reason_.empty()) {
        end = skip(v);
      } else if (key == kAnnotation) {
        end = skip(v);
        annotated(std::string_view(v, size_t(end - v)), property && reachable, first);
      } else if (key == "properties" && *v == '{') {
        end = properties(v, reachable, depth);
      } else if (key == "default" || key == "const" || key == "enum" || key == "examples") {
        end = skip(v);  // instances hold no schemas
      } else {
        end = nested(v, depth + 1);
      }
      if (key == "type") type = std::string_view(v, size_t(end - v));
      return end;
    });
    if (first)
      if (std::string t = typeOf(type); !t.empty())
        reason_ = quoted(*first) + " is on a parameter " + t + ", not a string, integer or boolean";
    return p;
  }

  const char* properties(const char* p, bool reachable, int depth) {
    return members(p, [&](std::string_view key, const char* v) {
      if (!reason_.empty() || *v != '{') return skip(v);
      path_.emplace_back(key);
      const char* end = visit(v, true, reachable, depth + 1);
      path_.pop_back();
      return end;
    });
  }

  // Any other keyword's value, which may hold schemas.
  const char* nested(const char* p, int depth) {
    if (*p == '{') return visit(p, false, false, depth);
    if (*p != '[' || !reason_.empty()) return skip(p);
    if (depth > kMaxSchemaDepth) return tooDeep(p);
    p = spaces(p + 1);
    if (*p == ']') return p + 1;
    for (;;) {
      p = spaces(nested(p, depth + 1));
      if (*p == ']') return p + 1;
      p = spaces(p + 1);
    }
  }

  static std::string quoted(std::string_view name) { return "x-mcp-header " + Quote(name.substr(0, 128)); }

  // Checks all but the type, which `first` is left to name when it is the
  // object's first annotation to pass.
  void annotated(std::string_view raw, bool reachable, std::optional<std::string>& first) {
    if (json::KindOf(raw) != json::Kind::String) {
      reason_ = "x-mcp-header is not a string";
      return;
    }
    std::string name = json::DecodeString(raw);
    if (!reachable) {
      reason_ = quoted(name) + " is not on a property reached through properties alone";
    } else if (name.empty()) {
      reason_ = "x-mcp-header is empty";
    } else if (std::any_of(name.begin(), name.end(), [](char c) { return isControl(static_cast<unsigned char>(c)); })) {
      reason_ = quoted(name) + " contains control characters";
    } else if (!std::all_of(name.begin(), name.end(),
                            [](char c) { return transport::IsTokenChar(static_cast<unsigned char>(c)); })) {
      reason_ = quoted(name) + " is not a header field name";
    } else if (!names_.insert(folded(name)).second) {
      reason_ = quoted(name) + " is not unique (letter case aside)";
    } else {
      out_.push_back(Param{path_, "Mcp-Param-" + name});
      if (!first) first = std::move(name);
    }
  }

  // Empty when the property's type (its raw value, empty when it has none)
  // is string, integer or boolean (or one of them and null), else what it
  // is instead.
  static std::string typeOf(std::string_view raw) {
    auto primitive = [](std::string_view t) { return t == "string" || t == "integer" || t == "boolean"; };
    if (raw.empty()) return "of no type";
    if (json::KindOf(raw) == json::Kind::String) {
      std::string t = json::DecodeString(raw);
      return primitive(t) ? "" : "of type " + Quote(t.substr(0, 64));
    }
    std::vector<std::string_view> types;
    if (json::KindOf(raw) == json::Kind::Array && json::ReadElements(raw, types)) {
      int primitives = 0, others = 0;
      for (auto t : types) {
        std::string s = json::KindOf(t) == json::Kind::String ? json::DecodeString(t) : std::string();
        if (primitive(s)) ++primitives;
        else if (s != "null") ++others;
      }
      if (primitives == 1 && others == 0) return "";
    }
    return "of other types";
  }

  std::vector<Param>& out_;
  std::unordered_set<std::string> names_;  // of out_, folded
  std::vector<std::string> path_;
  std::string reason_;
};

}  // namespace

std::optional<std::string_view> NextCursor(std::string_view reply) {
  std::vector<json::Member> members;
  return NextCursor(Envelope::Of(reply, members));
}

std::optional<std::string_view> NextCursor(const Envelope& reply) {
  std::string_view result = reply.exactResult();
  if (json::KindOf(result) != json::Kind::Object) return std::nullopt;
  std::vector<json::Member> members;
  json::ReadMembers(result, members);
  std::optional<std::string_view> cursor;
  for (const auto& m : members)
    if (m.key == "nextCursor" && json::KindOf(m.value) == json::Kind::String) cursor = m.value;
  return cursor;
}

void ToolHeaders::Learn(std::string_view reply, std::vector<Rejection>* rejected, std::string* kept) {
  std::vector<json::Member> members;
  Learn(Envelope::Of(reply, members), rejected, kept);
}

void ToolHeaders::Learn(const Envelope& envelope, std::vector<Rejection>* rejected, std::string* kept) {
  std::string_view reply = envelope.text();
  std::string_view result = envelope.exactResult();
  if (json::KindOf(result) != json::Kind::Object) return;
  std::vector<json::Member> members;
  json::ReadMembers(result, members);
  std::optional<std::string_view> tools;
  for (const auto& m : members)
    if (m.key == "tools") tools = m.value;
  std::vector<std::string_view> list;
  if (!tools || json::KindOf(*tools) != json::Kind::Array) return;
  json::SplitElements(*tools, list);
  if (listed_.size() + list.size() > kMaxTools) {
    listed_.clear();
    tools_.clear();
  }
  changed_ = false;
  std::vector<std::string_view> keep;
  for (std::string_view tool : list) {
    std::optional<std::string> name;
    std::optional<std::string_view> schema;
    if (json::KindOf(tool) == json::Kind::Object) {
      json::ReadMembers(tool, members);
      for (const auto& m : members) {
        if (m.key == "name" && json::KindOf(m.value) == json::Kind::String) name = json::DecodeString(m.value);
        else if (m.key == "inputSchema") schema = m.value;
      }
    }
    if (!name) {
      keep.push_back(tool);
      continue;
    }
    // Past the bound, a tool is still checked but only learned when known.
    bool learned = listed_.size() < kMaxTools ? (listed_.insert(*name), true) : listed_.contains(*name);
    std::vector<Param> params;
    // Most tools have no annotation: nothing to walk. A key may be written
    // with escapes, though, which a text that has some is read for.
    bool annotated = schema && json::KindOf(*schema) == json::Kind::Object &&
                     (schema->find(kAnnotation) != std::string_view::npos ||
                      (schema->find("\\u") != std::string_view::npos && holdsAnnotation(*schema)));
    if (std::string why = annotated ? Annotations<Param>(params).Check(*schema) : std::string(); why.empty()) {
      keep.push_back(tool);
    } else {
      params.clear();
      if (rejected) rejected->push_back(Rejection{*name, std::move(why)});
    }
    if (!learned) continue;
    if (params.empty()) tools_.erase(*name);
    else tools_.insert_or_assign(std::move(*name), std::move(params));
  }
  if (keep.size() == list.size() || !kept) return;
  // The same reply with the tools array rebuilt from the kept elements; the
  // views all point into `reply`.
  size_t from = static_cast<size_t>(tools->data() - reply.data());
  kept->clear();
  kept->reserve(reply.size());
  kept->append(reply.substr(0, from)).push_back('[');
  for (size_t i = 0; i < keep.size(); ++i) {
    if (i) kept->push_back(',');
    kept->append(keep[i]);
  }
  kept->push_back(']');
  kept->append(reply.substr(from + tools->size()));
}

void ToolHeaders::Append(const Message& m, HeaderLines& h) const {
  // Most hosts annotate nothing: no name to hash on every call.
  if (tools_.empty() || !m.rule->paramHeaders || !m.hasName) return;
  auto known = tools_.find(m.name);
  if (known == tools_.end()) return;
  std::string_view args = m.arguments();
  if (args.empty()) return;
  std::vector<json::Member> members;
  for (const auto& p : known->second) {
    std::optional<std::string_view> v = args;
    for (const auto& step : p.path) {
      if (json::KindOf(*v) != json::Kind::Object) {
        v.reset();
        break;
      }
      json::ReadMembers(*v, members);
      v.reset();
      for (const auto& mem : members)
        if (mem.key == step) v = mem.value;
      if (!v) break;
    }
    if (!v) continue;
    switch (json::KindOf(*v)) {
      case json::Kind::String: AppendHeader(h, p.header, json::DecodeString(*v)); break;
      case json::Kind::Bool: AppendHeader(h, p.header, v->front() == 't' ? "true" : "false"); break;
      case json::Kind::Number:
        if (auto i = json::ParseInt(*v); i && *i <= 9007199254740991 && *i >= -9007199254740991)
          AppendHeader(h, p.header, std::to_string(*i));
        break;
      default: break;
    }
  }
}

}  // namespace kalvorn::mcpcmd
