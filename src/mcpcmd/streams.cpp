#include "mcpcmd/streams.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/io.h"
#include "json/json.h"
#include "transport/net.h"

namespace kalvorn::mcpcmd {

namespace {

constexpr auto kStall = std::chrono::milliseconds(1);
// How often AwaitReader looks again.
constexpr auto kHoldStep = std::chrono::microseconds(100);
// From this size a message that is already compact is written from where
// it is, not copied into the line buffer first.
constexpr size_t kDirectWrite = size_t{256} * 1024;

}  // namespace

void Output::countStall(std::chrono::steady_clock::time_point start) {
  // A write that did not block takes microseconds: only a real wait counts.
  if (auto took = std::chrono::steady_clock::now() - start; took >= kStall) stalled_ += took;
}

bool Output::Write(std::string_view s) {
  if (err_ != 0) return false;
  auto start = std::chrono::steady_clock::now();
  bool ok = writeAll_ ? writeAll_(fd_, s, &err_) : WriteAll(fd_, s, &err_);
  countStall(start);
  return ok;
}

void Output::AwaitReader() {
  if (!unread_ || err_ != 0) return;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto left = unread_();
    if (!left || *left == 0) break;
    if (std::chrono::steady_clock::now() - start >= kHoldBound) break;
    std::this_thread::sleep_for(kHoldStep);
  }
  // The bridge read nothing meanwhile: the host was not silent.
  countStall(start);
}

void Output::WriteMessage(std::string_view msg) {
  // A 202 to a notification, or a priming event, must not put a blank line
  // on the wire.
  if (msg.empty()) return;
  if (msg.size() >= kDirectWrite && json::IsCompact(msg)) {
    // A large result is not held twice: it goes out as it stands.
    if (Write(msg)) Write("\n");
    return;
  }
  scratch_.clear();
  frameLine(scratch_, msg);
  scratch_ += '\n';
  Write(scratch_);
  if (scratch_.capacity() > kDirectWrite) scratch_ = std::string();
}

void Output::WriteError(std::string_view id, int64_t code, std::string_view message) {
  std::string reply = R"({"jsonrpc":"2.0","id":)";
  if (id.empty()) {
    reply += "null";
  } else if (!json::Compact(reply, id, json::Escape::HTML)) {
    WriteMessage(kFixedReply);
    return;
  }
  reply += R"(,"error":{"code":)";
  reply += std::to_string(code);
  reply += R"(,"message":)";
  json::AppendString(reply, message);
  reply += "}}";
  WriteMessage(reply);
}

void Log::Line(std::string_view msg) const {
  std::string line(kLogPrefix);
  line.append(msg);
  if (line.back() != '\n') line += '\n';
  if (writeAll_) writeAll_(fd_, line, nullptr);
  else WriteAll(fd_, line);
}

std::optional<std::string_view> LineReader::Take() {
  if (const void* nl = std::memchr(buf_.data() + scanned_, '\n', end_ - scanned_)) {
    size_t lf = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
    std::string_view line(buf_.data() + start_, lf - start_);
    start_ = scanned_ = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  scanned_ = end_;
  if (!eof_ || start_ == end_) return std::nullopt;
  std::string_view line(buf_.data() + start_, end_ - start_);
  start_ = scanned_ = end_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool LineReader::Fill(const ReadFn& read) {
  if (eof_ || err_) return true;
  // Make room: move the partial line to the front, then grow if still full.
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    scanned_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) {
    if (buf_.size() >= kMaxLine) {
      // Also a last line of exactly kMaxLine bytes: it must be shorter.
      err_ = kalvorn::Error("line too long: no line feed within " + std::to_string(kMaxLine) + " bytes");
      return true;
    }
    buf_.resize(std::min(buf_.size() * 2, kMaxLine));
  }
  int err = 0;
  auto n = read(buf_.data() + end_, buf_.size() - end_, &err);
  if (n > 0) {
    end_ += static_cast<size_t>(n);
  } else if (n == 0) {
    eof_ = true;
  } else if (err == transport::net::kWouldBlock) {
    return false;
  } else {
    err_ = kalvorn::Error::Sys("read", "stdin", err);
  }
  return true;
}

void frameLine(std::string& out, std::string_view msg) {
  if (json::Compact(out, msg, json::Escape::None)) return;
  size_t at = out.size();
  out.append(msg);
  for (size_t i = at; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
}

std::string truncate(std::string_view s) {
  if (s.size() <= 200) return std::string(s);
  std::string t(s.substr(0, 200));
  t += "...";
  return t;
}

}  // namespace kalvorn::mcpcmd
