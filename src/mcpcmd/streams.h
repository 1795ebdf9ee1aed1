// The bridge's standard streams: lines in from the client, whole lines out to
// it, and its log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kalvorn::mcpcmd {

inline constexpr std::string_view kLogPrefix = "[kalvorn mcp] ";
inline constexpr size_t kInitialLineBuffer = size_t{64} * 1024;
inline constexpr size_t kMaxLine = size_t{4} * 1024 * 1024;
inline constexpr std::string_view kFixedReply =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"internal error"}})";

// Writes all of a text to a descriptor, as kalvorn::WriteAll: false with
// the errno in *err (when given) on failure.
using WriteAllFn = std::function<bool(int fd, std::string_view s, int* err)>;

// How much of what was written its reader has not read yet; none when that
// cannot be told.
using UnreadFn = std::function<std::optional<size_t>()>;

// Writes whole lines to a descriptor. The first failure sticks: nothing more
// is written and the bridge stops, so no request runs with its answer lost.
class Output {
 public:
  // The longest AwaitReader waits.
  static constexpr auto kHoldBound = std::chrono::milliseconds(5);

  explicit Output(int fd) : fd_(fd) {}
  // Writes through `f` instead of WriteAll: one that a stop request cuts short.
  void WriteWith(WriteAllFn f) { writeAll_ = std::move(f); }
  // Tells AwaitReader what the reader has yet to read.
  void MeasureWith(UnreadFn f) { unread_ = std::move(f); }
  // Waits until the reader has read everything written so far, kHoldBound at
  // most: a client that takes the lines of one read in an order of its own
  // then sees them in the order they were written. No wait when it keeps up
  // or nothing can tell.
  void AwaitReader();
  bool Write(std::string_view s);
  // One message as one line: compact JSON when it is JSON (see frameLine).
  // An empty message writes nothing: it is no MCP message.
  void WriteMessage(std::string_view msg);
  // A JSON-RPC error reply for the raw id (empty: null).
  void WriteError(std::string_view id, int64_t code, std::string_view message);
  bool Failed() const { return err_ != 0; }
  // The time spent in writes that waited (a client not reading), so far.
  std::chrono::steady_clock::duration Stalled() const { return stalled_; }
  int Errno() const { return err_; }

 private:
  // Adds the time since `start` to the stalls, when it was a real wait.
  void countStall(std::chrono::steady_clock::time_point start);

  int fd_;
  int err_ = 0;
  WriteAllFn writeAll_;
  UnreadFn unread_;
  std::string scratch_;  // reused for every line
  std::chrono::steady_clock::duration stalled_{};
};

// Lines on stderr, each with the bridge's prefix.
class Log {
 public:
  explicit Log(int fd) : fd_(fd) {}
  // As Output's: a log line must not hold up a stop either.
  void WriteWith(WriteAllFn f) { writeAll_ = std::move(f); }
  void Line(std::string_view msg) const;

 private:
  int fd_;
  WriteAllFn writeAll_;
};

// Reads lines of at most kMaxLine bytes (line feed included), growing its
// buffer from kInitialLineBuffer only as long lines demand.
class LineReader {
 public:
  LineReader() { buf_.resize(kInitialLineBuffer); }
  // The next complete line already read (or the last one, at the end),
  // without its line feed and one trailing CR; none when more must be read
  // first. Valid until the next call.
  std::optional<std::string_view> Take();
  // Makes room and reads once through `read` (a read(2)-like call): false
  // when nothing came because the input would block.
  using ReadFn = std::function<std::ptrdiff_t(char*, size_t, int*)>;
  bool Fill(const ReadFn& read);
  bool Ended() const { return eof_ || err_.has_value(); }
  const std::optional<kalvorn::Error>& Err() const { return err_; }
  size_t Capacity() const { return buf_.size(); }

 private:
  std::string buf_;
  size_t start_ = 0, end_ = 0, scanned_ = 0;
  bool eof_ = false;
  std::optional<kalvorn::Error> err_;
};

// Appends the one-line form of a message: compact JSON when it is JSON,
// else the bytes with CR and LF turned into blanks.
void frameLine(std::string& out, std::string_view msg);
// At most 200 bytes of a host's text, for the log.
std::string truncate(std::string_view s);

}  // namespace kalvorn::mcpcmd
