// What a line from the client is, told from one scan of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "mcpcmd/envelope.h"

namespace kalvorn::mcpcmd {

struct Message {
  enum class Kind {
    Request,       // a method and an id
    Notification,  // a method and no id
    Response,      // an id with a result or an error, no method: the client answering the host
    Other,         // not JSON, not an object, or neither of the above
  };
  std::string line;
  Kind kind = Kind::Other;
  bool hasId = false;
  std::string id;  // raw id text, when hasId
  bool hasMethod = false;  // a string method, in `method`
  std::string method;
  bool hasName = false;  // what a tools/call, prompts/get or resources/read is about
  std::string name;
  std::string version;  // params._meta's protocol version, when a string
  bool listen = false;  // a subscriptions/listen request
  bool cancel = false;  // a notifications/cancelled notification with a requestId
  std::string cancelTarget;  // its raw requestId
  // Of the line's envelope, what is read after Classify: a tools/call's
  // arguments (for Mcp-Param-*) and the exact params._meta (copied by the
  // bridge's own requests). Only these, so that a queue node still holds two
  // messages.
  Span argumentsAt, metaAt;
  std::string_view arguments() const { return argumentsAt.in(line); }
  std::string_view meta() const { return metaAt.in(line); }
};

// Reads what the bridge needs from one line with a single scan (Read, under
// its key rule); `members` is scratch space, kept between calls to save
// allocations.
Message Classify(std::string_view line, std::vector<json::Member>& members);

// The raw id of a line, when it has one.
std::optional<std::string> extractRequestID(std::string_view line);

}  // namespace kalvorn::mcpcmd
