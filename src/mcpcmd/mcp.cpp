#include "mcpcmd/mcp.h"

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/sys.h"
#include "json/json.h"
#include "mcpcmd/sse.h"

namespace kalvorn::mcpcmd {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kAttemptLimit = 30s;
constexpr auto kRetryWindow = 3s;
constexpr auto kRetryPause = 200ms;
constexpr int kWindowsConnRefused = 10061;

}  // namespace

bool Output::Write(std::string_view s) {
  if (err_ != 0) return false;
  return WriteAll(fd_, s, &err_);
}

std::optional<std::string_view> LineReader::Next() {
  for (;;) {
    if (const void* nl = std::memchr(buf_.data() + scanned_, '\n', end_ - scanned_)) {
      size_t lf = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
      std::string_view line(buf_.data() + start_, lf - start_);
      start_ = scanned_ = lf + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return line;
    }
    scanned_ = end_;
    if (eof_) {
      if (start_ == end_) return std::nullopt;
      std::string_view line(buf_.data() + start_, end_ - start_);
      start_ = scanned_ = end_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return line;
    }
    if (err_) return std::nullopt;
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
        err_ = Error("line too long: no line feed within " + std::to_string(kMaxLine) + " bytes");
        return std::nullopt;
      }
      buf_.resize(std::min(buf_.size() * 2, kMaxLine));
    }
    auto n = sys::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
    } else if (n == 0) {
      eof_ = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // An inherited non-blocking pipe: no data yet is not an error.
      if (!WaitReady(fd_, Ready::Read)) {
        err_ = Error::Sys("read", "stdin", errno);
        return std::nullopt;
      }
    } else if (errno != EINTR) {
      err_ = Error::Sys("read", "stdin", errno);
      return std::nullopt;
    }
  }
}

bool isConnectRefused(const Error& e) {
  if (e.HasErrno(ECONNREFUSED)) return true;
  if (e.FirstErrno() == kWindowsConnRefused) return true;
  const std::string& m = e.Message();
  for (std::string_view t : {"connection refused", "connectex", "No connection could be made"})
    if (m.find(t) != std::string::npos) return true;
  return false;
}

std::optional<std::string> extractRequestID(std::string_view line) {
  std::vector<json::Member> members;
  auto kind = json::ReadTop(line, members);
  if (!kind || *kind != json::Kind::Object) return std::nullopt;
  // Keys match exactly or without regard to case; the last one wins.
  const json::Member* found = nullptr;
  for (const auto& m : members)
    if (json::FoldEqual(m.key, "id")) found = &m;
  if (!found) return std::nullopt;
  return std::string(found->value);
}

bool isRequest(std::string_view line) {
  std::vector<json::Member> members;
  auto kind = json::ReadTop(line, members);
  if (!kind || *kind != json::Kind::Object) return false;
  for (const auto& m : members)
    if (json::FoldEqual(m.key, "method")) return true;
  return false;
}

std::string truncate(std::string_view s) {
  if (s.size() <= 200) return std::string(s);
  std::string t(s.substr(0, 200));
  t += "...";
  return t;
}

transport::Headers requestHeaders(const routing::Routing& r) {
  transport::Headers h = r.Headers();
  h["Accept"] = std::string(kAccept);
  return h;
}

void frameLine(std::string& out, std::string_view msg) {
  if (json::Compact(out, msg, json::Escape::None)) return;
  size_t at = out.size();
  out.append(msg);
  for (size_t i = at; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
}

void Proxy::logLine(std::string_view msg) const {
  std::string line(kLogPrefix);
  line.append(msg);
  if (line.back() != '\n') line += '\n';
  WriteAll(logFd, line);
}

void Proxy::writeRaw(std::string_view msg) {
  // An empty message is no MCP message: a 202 to a notification, or a
  // priming event, must not put a blank line on the wire.
  if (msg.empty()) return;
  scratch.clear();
  frameLine(scratch, msg);
  scratch += '\n';
  out->Write(scratch);
}

void Proxy::writeError(std::string_view id, int64_t code, std::string_view message) {
  std::string reply = R"({"jsonrpc":"2.0","id":)";
  if (id.empty()) {
    reply += "null";
  } else if (!json::Compact(reply, id, json::Escape::HTML)) {
    writeRaw(kFixedReply);
    return;
  }
  reply += R"(,"error":{"code":)";
  reply += std::to_string(code);
  reply += R"(,"message":)";
  json::AppendString(reply, message);
  reply += "}}";
  writeRaw(reply);
}

Result<ClientRef> Proxy::client() {
  if (cachedClient) return cachedClient;
  auto c = newClient();
  if (!c) return Fail(std::move(c.error()));
  cachedClient = std::make_shared<const transport::Client>(std::move(*c));
  return cachedClient;
}

Result<ClientRef> Proxy::refreshClient() {
  cachedClient.reset();
  return client();
}

Result<transport::Response> Proxy::postWithRetry(const transport::Client& c, std::string_view body) {
  auto deadline = Clock::now() + kRetryWindow;
  for (;;) {
    auto r = c.Post(transport::Context::Background(), "/mcp", body, &headers, kAttemptLimit);
    if (r) return r;
    if (!isConnectRefused(r.error())) return r;
    if (Clock::now() > deadline) return r;
    std::this_thread::sleep_for(kRetryPause);
  }
}

Result<transport::Response> Proxy::forwardWithRefresh(std::string_view body) {
  auto first = client();
  if (!first) return Fail(Error::Wrap("runtime file unavailable: ", std::move(first.error())));
  ClientRef used = *first;  // stays valid even after the cache drops it
  auto res = postWithRetry(*used, body);
  if (!res) {
    if (isConnectRefused(res.error())) cachedClient.reset();
    return res;
  }
  if (res->StatusCode != 401) return res;

  auto fresh = refreshClient();
  if (!fresh) return res;
  if ((*fresh)->Token == used->Token && (*fresh)->BaseURL == used->BaseURL) return res;
  auto second = postWithRetry(**fresh, body);
  if (!second) return res;
  return second;
}

void Proxy::Handle(std::string_view line) {
  auto id = extractRequestID(line);
  std::string_view idText = id ? std::string_view(*id) : std::string_view();
  auto res = forwardWithRefresh(line);
  if (!res) {
    const std::string& msg = res.error().Message();
    logLine("request failed: " + msg);
    writeError(idText, kErrorCode, "Kalvorn app unreachable: " + msg);
    return;
  }
  if (res->StatusCode >= 400) {
    std::string status = std::to_string(res->StatusCode);
    logLine("upstream " + status + ": " + truncate(res->Body));
    writeError(idText, kErrorCode, "Kalvorn /mcp returned " + status);
    return;
  }
  auto messages = extractSSEData(res->Body, res->ContentType);
  bool wrote = false;
  if (messages.empty()) {
    wrote = !res->Body.empty();
    writeRaw(res->Body);
  } else {
    for (const auto& m : messages) {
      if (out->Failed()) return;
      wrote = wrote || !m.empty();
      writeRaw(m);
    }
  }
  // An empty answer suits a notification or a response, but a client waits
  // for ever on a request that gets no line at all.
  if (!wrote && id && isRequest(line)) {
    std::string status = std::to_string(res->StatusCode);
    logLine("upstream " + status + ": no reply to a request");
    writeError(idText, kErrorCode, "Kalvorn /mcp returned " + status + " without a reply");
  }
}

int RunOn(int inFd, int outFd, int errFd) {
  Output out(outFd);
  LineReader in(inFd);
  Proxy p;
  p.out = &out;
  p.newClient = transport::New;
  p.headers = requestHeaders(routing::FromEnv());
  p.logFd = errFd;
  while (auto line = in.Next()) {
    if (line->empty()) continue;
    p.Handle(*line);
    if (out.Failed()) {
      p.logLine("stdout write error: " + Error::Sys("write", "stdout", out.Errno()).Message());
      return 1;
    }
  }
  if (in.Err()) {
    p.logLine("stdin read error: " + in.Err()->Message());
    return 1;
  }
  return 0;
}

int Run(std::span<const std::string>, std::string_view) { return RunOn(0, 1, 2); }

}  // namespace kalvorn::mcpcmd
