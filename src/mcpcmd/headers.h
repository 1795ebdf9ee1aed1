// The request metadata headers each POST carries, built from what the line
// scan already found: the method, the name or URI a call is about, and the
// protocol version.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcpcmd/envelope.h"
#include "mcpcmd/message.h"

namespace kalvorn::mcpcmd {

// Header lines as they go out, "Name: value\r\n" each, every value in its
// header-safe form: built once, with nothing to check or copy again.
using HeaderLines = std::string;

// A value as a header may carry it: as it is when it is plain visible ASCII
// (inner blanks allowed), else "=?base64?...?=" of its bytes. A plain value
// that looks like that form is encoded too, so it cannot be mistaken.
std::string HeaderValue(std::string_view v);
// Whether HeaderValue leaves `v` as it is. An id the host hands out (session,
// event) is only of use when it is: the host would not know the other form.
bool IsPlainValue(std::string_view v);
// Appends the line of header `name` (a token) with `value` as HeaderValue has it.
void AppendHeader(HeaderLines& lines, std::string_view name, std::string_view value);

// The headers for one message. `negotiated` is the protocol version the host
// named in its answer to initialize (empty before), used when the message
// names none of its own; `session` the host's session id, when it has one.
HeaderLines MessageHeaders(const Message& m, std::string_view negotiated, std::string_view session = "");
// The same, appended to `lines`; with `ownVersion` false, `negotiated` even
// when the message names a version (a line translated for an older host).
void AppendMessageHeaders(HeaderLines& lines, const Message& m, std::string_view negotiated, std::string_view session,
                          bool ownVersion = true);

// The protocolVersion of an initialize result, when `reply` is one.
std::string NegotiatedVersion(const Envelope& reply);
std::string NegotiatedVersion(std::string_view reply);

// The raw value of `key` in a JSON object (its last), when it has one.
std::optional<std::string_view> JsonMember(std::string_view object, std::string_view key);

}  // namespace kalvorn::mcpcmd
