// The tool annotations the host marks with x-mcp-header: learned from the
// tools/list results the bridge relays, and mirrored into Mcp-Param-*
// headers on each tools/call.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mcpcmd/envelope.h"
#include "mcpcmd/headers.h"
#include "mcpcmd/message.h"

namespace kalvorn::mcpcmd {

// Tool parameters the host wants mirrored into Mcp-Param-{Name} headers, as
// its tool definitions annotate them with x-mcp-header. Learned from the
// tools/list results the bridge relays; a tool whose annotations break the
// rules is left out of the result the client sees, which is otherwise
// relayed as it is.
class ToolHeaders {
 public:
  struct Rejection {
    std::string tool;
    std::string reason;
  };
  // At most this many tools are known: a list that would name more makes
  // what is known be dropped and learned anew, and of one result naming more
  // only the first this many are learned (all are checked), so a host cannot
  // make the bridge grow without bound.
  static constexpr size_t kMaxTools = 65536;
  // Takes the tools of a tools/list reply, replacing what was known of each.
  // Tools with broken annotations are added to `rejected`, and `kept` gets
  // the reply without them; both stay untouched when there are none.
  void Learn(const Envelope& reply, std::vector<Rejection>* rejected = nullptr, std::string* kept = nullptr);
  void Learn(std::string_view reply, std::vector<Rejection>* rejected = nullptr, std::string* kept = nullptr);
  // Appends the headers a tools/call carries for its tool's annotated
  // arguments: a string as it is, an integer in decimal, a boolean as
  // true/false, each in the header-safe form; absent or null ones give none.
  void Append(const Message& m, HeaderLines& h) const;
  // How many tools with annotations are known.
  size_t Known() const { return tools_.size(); }
  // Whether a tools/list result named the tool since the list last changed:
  // what is known of its annotations is then up to date.
  bool Current(std::string_view tool) const { return !changed_ && listed_.contains(tool); }
  // The host said its list changed: what was learned may be stale.
  void Changed() { changed_ = true; }

 private:
  struct Param {
    std::vector<std::string> path;  // property names from the schema's root
    std::string header;             // "Mcp-Param-" and the annotated name
  };
  // Looked up by a string_view, without a copy.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::vector<Param>, Hash, std::equal_to<>> tools_;
  std::unordered_set<std::string, Hash, std::equal_to<>> listed_;
  bool changed_ = false;
};

// The nextCursor of a list result, as its raw JSON string, when it has one.
std::optional<std::string_view> NextCursor(const Envelope& reply);
std::optional<std::string_view> NextCursor(std::string_view reply);
}  // namespace kalvorn::mcpcmd
