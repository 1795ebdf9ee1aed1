// What a line from the client is, told from one scan of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "mcpcmd/envelope.h"

namespace kalvorn::mcpcmd {

// What differs by method, one row each (kRules in message.cpp). A method
// with no row of its kind gets the kind's plain row.
struct MethodRule {
  enum class NameKey : uint8_t { None, Name, Uri };  // the params member that names what it is about
  enum class Order : uint8_t {
    Free,     // may pass and be passed by what is under way
    Barrier,  // nothing after it starts before the host answered it
    Fence,    // a barrier that also waits until the host had everything before it
  };
  enum class Learns : uint8_t { Nothing, Version, Tools };  // what its reply teaches
  // What the bridge does with it when it serves a 2025 client itself in
  // front of a host that speaks 2026-07-28.
  enum class Served : uint8_t {
    Forwarded,    // sent on, with the request metadata
    Dropped,      // not sent: the newer revision has no such message
    Initialize,   // answered by the bridge, from the host's discovery
    Empty,        // answered {} by the bridge
    SetLevel,     // answered {}; the level goes with every later request
    Subscribe,    // answered {}; the URI joins the bridge's listen
    Unsubscribe,  // answered {}; the URI leaves it
  };
  std::string_view method = {};  // empty: the kind's plain row
  bool request = false;     // a row for requests, else for notifications
  NameKey nameKey = NameKey::None;
  Order order = Order::Free;
  Learns learns = Learns::Nothing;
  bool opensSession = false;  // its answer names the session and the agreed version
  bool sessionReady = false;  // once the host took it, it may use the session's own stream
  bool listens = false;       // a stream of notifications, opened beside the queue
  bool cancels = false;       // cancels the request its params.requestId names
  bool paramHeaders = false;  // its arguments go as Mcp-Param-* headers too, as its tool's annotations say
  bool toolsChanged = false;  // the host's word that the tools changed: annotations known are stale
  Served served = Served::Forwarded;
  bool asksInput = false;  // a 2026-07-28 host may answer it by asking the client for input first
  bool listening = false;  // the host's word that a listen is open (not the client's to see)
  // When the bridge serves a 2026-07-28 client in front of a 2025 host:
  bool discovers = false;  // answered by the bridge, from the session's InitializeResult
  bool cached = false;     // its result carries ttlMs and cacheScope
};

// The row of a request's (`request`) or a notification's method.
const MethodRule& RuleOf(bool request, std::string_view method);
// Whether a message the host sent is its word that the tools changed.
bool SaysToolsChanged(const Envelope& e);
// Whether it is the host's word that a listen is open.
bool SaysListening(const Envelope& e);
// The row of what is neither: no method rule applies.
inline constexpr MethodRule kNoRule{};

// At most 256 bytes, so that a queue node (512 bytes) holds two: the small
// members sit together at the end.
struct Message {
  enum class Kind : uint8_t {
    Request,       // a method and an id
    Notification,  // a method and no id
    Response,      // an id with a result or an error, no method: the client answering the host
    Other,         // not JSON, not an object, or neither of the above
  };
  std::string line;
  std::string id;  // raw id text, when hasId
  std::string method;  // when hasMethod
  std::string name;  // what a tools/call, prompts/get or resources/read is about, when hasName
  std::string version;  // params._meta's protocol version, when a string
  std::string cancelTarget;  // a cancel's raw requestId
  const MethodRule* rule = &kNoRule;  // by its kind and method
  // Of the line's envelope, what is read after Classify: a tools/call's
  // arguments (for Mcp-Param-*), the exact params._meta (copied by the
  // bridge's own requests), and where members of params._meta go in without
  // reading the line again: the params object (none: the line has no
  // params), when `metaPlain` says its _meta is none or exactly metaAt.
  Span argumentsAt, metaAt, paramsAt;
  Kind kind = Kind::Other;
  bool hasId = false;
  bool hasMethod = false;  // a string method
  bool hasName = false;
  bool listen = false;  // a subscriptions/listen request
  bool cancel = false;  // a notifications/cancelled notification with a requestId
  bool metaPlain = false;
  std::string_view arguments() const { return argumentsAt.in(line); }
  std::string_view meta() const { return metaAt.in(line); }
  std::string_view params() const { return paramsAt.in(line); }
};
static_assert(sizeof(Message) <= 256, "a queue node holds two messages");

// Reads what the bridge needs from one line with a single scan (Read, under
// its key rule); `members` is scratch space, kept between calls to save
// allocations.
Message Classify(std::string_view line, std::vector<json::Member>& members);

// The raw id of a line, when it has one.
std::optional<std::string> extractRequestID(std::string_view line);

}  // namespace kalvorn::mcpcmd
