// The MCP bridge: newline-delimited JSON-RPC on stdin/stdout, each message
// posted to the host's /mcp endpoint and each answer relayed as lines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "routing/routing.h"
#include "transport/transport.h"

namespace kalvorn::mcpcmd {

inline constexpr std::string_view kLogPrefix = "[kalvorn mcp] ";
inline constexpr size_t kInitialLineBuffer = size_t{64} * 1024;
inline constexpr size_t kMaxLine = size_t{4} * 1024 * 1024;
inline constexpr std::string_view kAccept = "application/json, text/event-stream";
inline constexpr int64_t kErrorCode = -32000;
inline constexpr std::string_view kFixedReply =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"internal error"}})";

// Writes whole lines to a descriptor. The first failure sticks: nothing more
// is written and the bridge stops, so no request runs with its answer lost.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  bool Write(std::string_view s);
  bool Failed() const { return err_ != 0; }
  int Errno() const { return err_; }

 private:
  int fd_;
  int err_ = 0;
};

// Reads lines of at most kMaxLine bytes (line feed included), growing its
// buffer from kInitialLineBuffer only as long lines demand.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) { buf_.resize(kInitialLineBuffer); }
  // The next line without its line feed and one trailing CR; none at the end
  // of input or on an error (see Error()). Valid until the next call.
  std::optional<std::string_view> Next();
  const std::optional<Error>& Err() const { return err_; }
  size_t Capacity() const { return buf_.size(); }

 private:
  int fd_;
  std::string buf_;
  size_t start_ = 0, end_ = 0, scanned_ = 0;
  bool eof_ = false;
  std::optional<Error> err_;
};

using ClientFactory = std::function<Result<transport::Client>()>;
using ClientRef = std::shared_ptr<const transport::Client>;

struct Proxy {
  Output* out = nullptr;
  ClientFactory newClient;
  ClientRef cachedClient;
  transport::Headers headers;
  int logFd = 2;
  std::string scratch;  // reused for every output line

  void Handle(std::string_view line);

  Result<ClientRef> client();
  Result<ClientRef> refreshClient();
  Result<transport::Response> forwardWithRefresh(std::string_view body);
  Result<transport::Response> postWithRetry(const transport::Client& c, std::string_view body);

  void writeRaw(std::string_view msg);
  void writeError(std::string_view id, int64_t code, std::string_view message);
  void logLine(std::string_view msg) const;
};

bool isConnectRefused(const Error& e);
std::optional<std::string> extractRequestID(std::string_view line);
// A JSON-RPC request: an object with a method (an id is checked apart).
bool isRequest(std::string_view line);
std::string truncate(std::string_view s);
transport::Headers requestHeaders(const routing::Routing& r);

// Appends the one-line form of a message: compact JSON when it is JSON,
// else the bytes with CR and LF turned into blanks.
void frameLine(std::string& out, std::string_view msg);

int Run(std::span<const std::string> args, std::string_view version);
// The same with chosen descriptors, for tests.
int RunOn(int inFd, int outFd, int errFd);

}  // namespace kalvorn::mcpcmd
