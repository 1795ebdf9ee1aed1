// The request metadata headers each POST carries, built from what the line
// scan already found: the method, the name or URI a call is about, and the
// protocol version.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcpcmd/queue.h"

namespace kalvorn::mcpcmd {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A value as a header may carry it: as it is when it is plain visible ASCII
// (inner blanks allowed), else "=?base64?...?=" of its bytes. A plain value
// that looks like that form is encoded too, so it cannot be mistaken.
std::string HeaderValue(std::string_view v);

// The headers for one message. `negotiated` is the protocol version the host
// named in its answer to initialize (empty before), used when the message
// names none of its own; `session` the host's session id, when it has one.
HeaderList MessageHeaders(const Message& m, std::string_view negotiated, std::string_view session = "");

// The protocolVersion of an initialize result, when `reply` is one.
std::string NegotiatedVersion(std::string_view reply);

}  // namespace kalvorn::mcpcmd
