// The MCP bridge: newline-delimited JSON-RPC on stdin/stdout, each message
// posted to the host's /mcp endpoint and each answer relayed as lines, live.
//
// Roles, a file each: streams (standard streams and framing), envelope (one
// scan of a message: where its members lie, replies and ids), message and
// queue (what a line is; the lines waiting their turn), headers and
// tool_headers (the Mcp-* values; the tools' annotations), call (one
// message's phases and the policies of each kind of call), session (the
// host's session and setting it up again), bridge (the core that drives
// them), exchanger (the seam to the host), and this file's loop, which waits
// on standard input, standard output's reader, every call and stop
// requests, and knows no protocol. docs/architecture.md follows one line
// through them.
//
// Naming: types, enumerators, public methods and public functions are
// PascalCase, but for accessors and queries (named for what they give:
// phase(), session(), has()), containers' members named as the standard
// library's (Bytes::append) and the first version's helpers that other parts share
// (isConnectRefused, extractRequestID, requestHeaders, truncate); private
// methods, fields and file-local helpers camelCase; constants and flags
// kPascalCase; files snake_case. A name says what the thing does, not how it
// came to be.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kalvorn::mcpcmd {

int Run(std::span<const std::string> args, std::string_view version);
// The same with chosen descriptors, for tests.
int RunOn(int inFd, int outFd, int errFd);

}  // namespace kalvorn::mcpcmd
