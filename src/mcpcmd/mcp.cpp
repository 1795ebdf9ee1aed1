#include "mcpcmd/mcp.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/sys.h"
#include "json/json.h"
#include "mcpcmd/input.h"

namespace kalvorn::mcpcmd {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace net = transport::net;

namespace {

// Bounds connect, write and a plain answer; for an event stream, the wait
// for its head and each silence on it.
constexpr auto kAttemptLimit = 30s;
constexpr auto kRetryWindow = 3s;
constexpr auto kRetryPause = 200ms;
constexpr int kWindowsConnRefused = 10061;
// Reading pauses while this much waits in the queue: a client that writes
// far ahead of the host cannot make the bridge grow without bound.
constexpr size_t kQueueHighWater = 2 * kMaxLine;
// Enough of a failed answer for the JSON-RPC error it may carry.
constexpr size_t kErrBodyKeep = size_t{64} * 1024;
// From this size a message that is already compact is written from where
// it is, not copied into the line buffer first.
constexpr size_t kDirectWrite = size_t{256} * 1024;

std::ptrdiff_t readFd(int fd, char* buf, size_t n, int* err) {
  auto got = sys::read(fd, buf, n);
  if (got >= 0) return got;
  *err = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? net::kWouldBlock : errno;
  return -1;
}

}  // namespace

bool Output::Write(std::string_view s) {
  if (err_ != 0) return false;
  return WriteAll(fd_, s, &err_);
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
      err_ = Error("line too long: no line feed within " + std::to_string(kMaxLine) + " bytes");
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
  } else if (err == net::kWouldBlock) {
    return false;
  } else {
    err_ = Error::Sys("read", "stdin", err);
  }
  return true;
}

std::optional<std::string_view> LineReader::Next() {
  auto read = [this](char* b, size_t n, int* e) { return readFd(fd_, b, n, e); };
  for (;;) {
    if (auto line = Take()) return line;
    if (Ended()) return std::nullopt;
    // An inherited non-blocking pipe: no data yet is not an error.
    if (!Fill(read) && !WaitReady(fd_, Ready::Read)) {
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
  Message m = Classify(line, members);
  if (!m.hasId) return std::nullopt;
  return std::move(m.id);
}

bool isRequest(std::string_view line) {
  std::vector<json::Member> members;
  auto kind = Classify(line, members).kind;
  return kind == Message::Kind::Request || kind == Message::Kind::Notification;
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

// ---------------------------------------------------------------- Call

Call::Call(Proxy* p, Message m, Role r)
    : proxy(p), msg(std::move(m)), role(r), splitter(static_cast<size_t>(transport::kDefaultMaxResponseBody)) {}

Result<void> Call::OnHead(int st, std::string_view contentType, std::string_view session) {
  status = st;
  if (!session.empty()) proxy->sessionId = std::string(session);
  stream = role != Role::Side && st < 400 && transport::IsEventStream(contentType);
  errBody.clear();
  errCut = false;
  body.clear();
  splitter.Reset();
  return {};
}

Result<void> Call::OnBody(std::string_view bytes) {
  if (status >= 400) {
    size_t room = kErrBodyKeep - errBody.size();
    if (bytes.size() > room) errCut = true;
    errBody.append(bytes.substr(0, room));
    return {};
  }
  if (role == Role::Side) return {};
  if (stream) return splitter.Feed(bytes, *this);
  body.append(bytes);
  return {};
}

namespace {

// The message is the reply to `id`: that id, a result or an error (only an
// error when `errorOnly`), no method.
bool isReplyTo(std::string_view data, std::string_view id, std::vector<json::Member>& members,
               bool errorOnly = false) {
  members.clear();
  auto kind = json::ReadTop(data, members);
  if (!kind || *kind != json::Kind::Object) return false;
  const json::Member* found = nullptr;
  bool method = false, answer = false;
  for (const auto& m : members) {
    if (json::FoldEqual(m.key, "id")) found = &m;
    else if (json::FoldEqual(m.key, "method")) method = true;
    else if (json::FoldEqual(m.key, "error")) answer = true;
    else if (!errorOnly && json::FoldEqual(m.key, "result")) answer = true;
  }
  return found && answer && !method && SameID(found->value, id);
}

}  // namespace

Result<void> Call::OnEvent(std::string_view data) {
  // An empty message is no MCP message (a priming event): no blank line.
  if (data.empty()) return {};
  if (!replied && isRequest() && isReplyTo(data, msg.id, proxy->members)) {
    replied = true;
    proxy->learnFrom(*this, data);
  }
  proxy->writeRaw(data);
  wrote = true;
  return {};
}

// ---------------------------------------------------------------- Proxy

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
  if (msg.size() >= kDirectWrite && json::IsCompact(msg)) {
    // A large result is not held twice: it goes out as it stands.
    if (out->Write(msg)) out->Write("\n");
    return;
  }
  scratch.clear();
  frameLine(scratch, msg);
  scratch += '\n';
  out->Write(scratch);
  if (scratch.capacity() > kDirectWrite) scratch = std::string();
}

void Proxy::learnFrom(const Call& c, std::string_view reply) {
  if (c.msg.method == "initialize") {
    if (std::string v = NegotiatedVersion(reply); !v.empty()) negotiated = std::move(v);
  } else if (c.msg.method == "tools/list") {
    tools.Learn(reply);
  }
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

void Proxy::forwardWithRefresh(Call& c) {
  auto first = client();
  if (!first) {
    failed(c, Error::Wrap("runtime file unavailable: ", std::move(first.error())));
    return;
  }
  c.used = *first;  // stays valid even after the cache drops it
  c.retryUntil = Clock::now() + kRetryWindow;
  postWithRetry(c);
}

void Proxy::postWithRetry(Call& c) {
  c.retryAt.reset();
  c.status = 0;
  c.stream = false;
  transport::ExchangeOptions opt;
  opt.limit = kAttemptLimit;
  opt.liveEventStreams = c.role != Call::Role::Side;
  if (c.role == Call::Role::Ordinary) opt.silence = kAttemptLimit;
  opt.capture = "Mcp-Session-Id";
  c.sentSession = sessionId;
  std::string_view body = c.msg.line;
  const transport::Headers* shared = &headers;
  if (c.resumeFrom.empty() && c.role != Call::Role::Standing) {
    // The shared headers are formatted once, not for every message.
    if (!sharedLinesMade) {
      sharedLinesMade = true;
      if (auto l = transport::FormatHeaders(headers)) sharedLines = std::move(*l);
    }
    if (sharedLines) {
      opt.headLines.reserve(sharedLines->size() + 128);
      opt.headLines = *sharedLines;
      shared = nullptr;
    }
    AppendMessageHeaders(opt.headLines, c.msg, negotiated, sessionId);
    tools.Append(c.msg, opt.headLines);
  } else {
    // The session's standing stream, or the rest of an event stream from
    // the last event the bridge saw.
    opt.method = "GET";
    body = {};
    opt.headLines = MessageHeaders(Message(), negotiated, sessionId);
    opt.extraHeaders.emplace_back("Accept", "text/event-stream");
    if (!c.resumeFrom.empty()) opt.extraHeaders.emplace_back("Last-Event-ID", HeaderValue(c.resumeFrom));
  }
  auto ex = c.used->Start("/mcp", body, shared, opt, &c);
  if (!ex) {
    failed(c, ex.error());
    return;
  }
  c.ex = std::move(*ex);
  if (c.ex->want() == transport::Exchange::Want::Done) {
    c.ex.reset();
    complete(c);
  }
}

void Proxy::advance(Call& c) {
  auto r = c.ex->Advance();
  if (!r) {
    c.ex.reset();
    failed(c, r.error());
    return;
  }
  if (*r == transport::Exchange::Want::Done) {
    c.ex.reset();
    complete(c);
    return;
  }
  // Its reply is out: a host that keeps the stream open does not hold up
  // the next message.
  if (c.replied) abandon(c);
}

void Proxy::abandon(Call& c) {
  c.ex.reset();
  c.retryAt.reset();
  c.done = true;
}

namespace {

// Whether a failure of this call is answered with an error line: requests
// not answered yet, and lines whose kind cannot be told (null id when none).
bool owesReply(const Call& c) {
  if (c.role == Call::Role::Side || c.role == Call::Role::Standing) return false;
  if (c.msg.kind == Message::Kind::Request) return !c.replied;
  return c.msg.kind == Message::Kind::Other;
}

}  // namespace

bool Proxy::resumeStream(Call& c) {
  // Only a stream that moved on since the last time is taken up again, so a
  // host that keeps ending it at the same event cannot hold the call for ever.
  const std::string& last = c.splitter.LastEventID();
  // The session's own stream owes nothing and is taken up the same way.
  bool owed = c.role == Call::Role::Standing || (c.isRequest() && !c.replied);
  if (!c.stream || !owed || last.empty() || last == c.resumeFrom) return false;
  c.resumeFrom = last;
  long wait = c.splitter.RetryMillis();
  auto delay = std::chrono::milliseconds(wait >= 0 ? std::min(wait, 30000L) : 1000L);
  c.done = false;
  c.retryAt = Clock::now() + delay;
  c.retryUntil = *c.retryAt + kRetryWindow;
  return true;
}

void Proxy::failed(Call& c, const Error& err) {
  if (c.status == 0 && isConnectRefused(err)) {
    if (Clock::now() <= c.retryUntil) {
      c.retryAt = Clock::now() + kRetryPause;
      return;
    }
    cachedClient.reset();
  }
  if (c.status > 0 && c.status < 400 && resumeStream(c)) return;
  c.done = true;
  if (c.firstRefusal && !c.wrote) {
    // The fresh settings did not get through either: the 401 stands.
    c.status = 401;
    c.errBody = std::move(*c.firstRefusal);
    c.firstRefusal.reset();
    complete(c);
    return;
  }
  const std::string& msg = err.Message();
  logLine("request failed: " + msg);
  if (owesReply(c)) writeError(c.msg.hasId ? std::string_view(c.msg.id) : std::string_view(), kErrorCode,
                               "Kalvorn app unreachable: " + msg);
}

void Proxy::complete(Call& c) {
  c.done = true;
  if (c.role == Call::Role::Standing) {
    // The stream is optional: a host that offers none answers 405.
    if (c.status >= 400 && c.status != 405)
      logLine("upstream " + std::to_string(c.status) + " to the standing stream: " + truncate(c.errBody));
    if (c.status < 400 && c.stream) {
      if (auto r = c.splitter.Finish(c); !r) logLine("standing stream failed: " + r.error().Message());
      else resumeStream(c);
    }
    return;
  }
  if (c.status == 404 && !c.sentSession.empty() && !c.replayed && !initLine.empty()) {
    replaySession(c);
    return;
  }
  if (c.status == 401 && !c.refreshed) {
    c.refreshed = true;
    auto fresh = refreshClient();
    if (fresh && ((*fresh)->Token != c.used->Token || (*fresh)->BaseURL != c.used->BaseURL)) {
      c.firstRefusal = c.errBody;
      c.used = *fresh;
      c.retryUntil = Clock::now() + kRetryWindow;
      c.done = false;
      postWithRetry(c);
      return;
    }
  }
  std::string_view id = c.msg.hasId ? std::string_view(c.msg.id) : std::string_view();
  if (c.status >= 400) {
    std::string status = std::to_string(c.status);
    logLine("upstream " + status + ": " + truncate(c.errBody));
    if (!owesReply(c)) return;
    // The host's own error for this request (an unsupported version with the
    // ones it supports, headers that do not match) says more than ours.
    if (c.isRequest() && !c.errCut && isReplyTo(c.errBody, c.msg.id, members, true)) {
      writeRaw(c.errBody);
      c.replied = true;
      return;
    }
    writeError(id, kErrorCode, "Kalvorn /mcp returned " + status);
    return;
  }
  // What a host with sessions sends outside any request (elicitation,
  // sampling, list changes) comes on a stream of the session's own, which
  // it may use once the client said it is ready.
  if (c.msg.kind == Message::Kind::Notification && c.msg.method == "notifications/initialized" &&
      !sessionId.empty())
    openStanding();
  if (c.role == Call::Role::Side) return;
  if (c.stream) {
    if (auto r = c.splitter.Finish(c); !r) {
      logLine("request failed: " + r.error().Message());
      if (owesReply(c)) writeError(id, kErrorCode, "Kalvorn app unreachable: " + r.error().Message());
      return;
    }
    if (resumeStream(c)) return;
  } else if (c.msg.kind != Message::Kind::Notification) {
    // A notification gets no line, whatever body the host sent with its 2xx.
    c.wrote = !c.body.empty();
    if (c.wrote && c.isRequest()) learnFrom(c, c.body.view());
    writeRaw(c.body.view());
    c.body.release();
  }
  // An empty answer suits a notification or a response, but a client waits
  // for ever on a request that gets no reply at all.
  bool answered = c.stream ? c.replied : c.wrote;
  if (c.isRequest() && !answered) {
    std::string status = std::to_string(c.status);
    logLine("upstream " + status + ": no reply to a request");
    writeError(id, kErrorCode, "Kalvorn /mcp returned " + status + " without a reply");
  }
}

void Proxy::postBeside(std::shared_ptr<Call> c) {
  if (Call* started = side.AddPost(std::move(c))) forwardWithRefresh(*started);
}

void Proxy::replaySession(Call& c) {
  sessionId.clear();
  c.replayed = true;
  c.done = false;  // parked, with no exchange, until the set-up is done
  logLine("upstream 404: session lost, setting it up again");
  auto init = std::make_shared<Call>(this, Classify(initLine, members), Call::Role::Side);
  init->resume = c.weak_from_this();
  postBeside(std::move(init));
}

void Proxy::resumeAfter(Call& step) {
  auto target = step.resume.lock();
  step.resume.reset();
  if (!target || target->done) return;  // cancelled meanwhile
  if (step.msg.kind == Message::Kind::Request && !initializedLine.empty()) {
    auto initialized = std::make_shared<Call>(this, Classify(initializedLine, members), Call::Role::Side);
    initialized->resume = target;
    postBeside(std::move(initialized));
    return;
  }
  target->retryUntil = Clock::now() + kRetryWindow;
  postWithRetry(*target);
}

void Proxy::endSession() {
  if (sessionId.empty() || !cachedClient) return;
  transport::ExchangeOptions opt;
  opt.method = "DELETE";
  opt.limit = 1s;
  Message none;
  opt.headLines = MessageHeaders(none, negotiated, sessionId);
  (void)cachedClient->Send("/mcp", "", &headers, opt);
}

void Proxy::openStanding() {
  if (auto old = standing.lock()) abandon(*old);
  auto c = std::make_shared<Call>(this, Message(), Call::Role::Standing);
  standing = c;
  Call* s = c.get();
  if (side.AddListen(c)) forwardWithRefresh(*s);
}

void Proxy::Handle(std::string_view line) {
  Message m = Classify(line, members);
  if (m.kind == Message::Kind::Request && m.method == "initialize") initLine = m.line;
  if (m.kind == Message::Kind::Notification && m.method == "notifications/initialized") initializedLine = m.line;
  auto beside = [&](Message msg) { postBeside(std::make_shared<Call>(this, std::move(msg), Call::Role::Side)); };
  if (m.kind == Message::Kind::Response) {
    beside(std::move(m));
    return;
  }
  if (m.cancel) {
    // Closing the request's stream is the cancel; the message goes too, for
    // hosts that wait for it.
    if (current && !current->done && current->isRequest() && SameID(current->msg.id, m.cancelled)) {
      abandon(*current);
      beside(std::move(m));
      return;
    }
    if (Call* l = side.FindListen(m.cancelled)) {
      abandon(*l);
      beside(std::move(m));
      return;
    }
    // Never sent: the request and its cancel both go unsent.
    if (queue.DropRequest(m.cancelled)) return;
  }
  if (m.listen) {
    auto c = std::make_shared<Call>(this, std::move(m), Call::Role::Listen);
    Call* l = c.get();
    if (!side.AddListen(c)) {
      logLine("listen refused: " + std::to_string(SidePaths::kMaxListens) + " streams already open");
      writeError(c->msg.id, kErrorCode, "too many open listen streams");
      return;
    }
    forwardWithRefresh(*l);
    return;
  }
  queue.Push(std::move(m));
}

void Proxy::startNext() {
  if (current && current->done) current.reset();
  while (!current && !queue.Empty() && !out->Failed()) {
    current = std::make_shared<Call>(this, queue.Pop(), Call::Role::Ordinary);
    forwardWithRefresh(*current);
    if (current->done) current.reset();
  }
}

int Proxy::Run(int inFd) {
  auto opened = Input::Open(inFd);
  if (!opened) {
    logLine("stdin read error: " + opened.error().Message());
    return 1;
  }
  Input& in = **opened;
  LineReader reader(inFd);
  auto read = [&in](char* b, size_t n, int* e) { return in.Read(b, n, e); };
  std::vector<net::PollItem> items;
  std::vector<Call*> owners, calls;
  std::vector<std::shared_ptr<Call>> resumed;
  bool pollFailed = false;

  for (;;) {
    // Lines already read go first: each is sorted as soon as it is whole.
    while (queue.Bytes() < kQueueHighWater && !out->Failed()) {
      auto line = reader.Take();
      if (!line) break;
      if (!line->empty()) Handle(*line);
    }
    startNext();
    resumed.clear();
    for (Call* c : side.Reap(resumed)) forwardWithRefresh(*c);
    for (const auto& c : resumed) resumeAfter(*c);
    if (out->Failed()) {
      logLine("stdout write error: " + Error::Sys("write", "stdout", out->Errno()).Message());
      return 1;
    }
    bool reading = !reader.Ended();
    if (!reading && !current && queue.Empty() && !side.PostsPending()) break;

    items.clear();
    owners.clear();
    Clock::time_point deadline = Clock::time_point::max();
    bool waitInput = reading && queue.Bytes() < kQueueHighWater;
    calls.clear();
    if (current) calls.push_back(current.get());
    side.Active(calls);
    // Nothing else under way: read at once, as a plain filter would, and
    // save a wait per message. A read that would block falls through.
    if (waitInput && calls.empty() && reader.Fill(read)) continue;
    if (waitInput) items.push_back({in.Handle(), net::Wait::Read});
    for (Call* c : calls) {
      if (c->retryAt) deadline = std::min(deadline, *c->retryAt);
      if (!c->ex) continue;
      bool write = c->ex->want() == transport::Exchange::Want::Write;
      items.push_back({c->ex->socket(), write ? net::Wait::Write : net::Wait::Read});
      owners.push_back(c);
      deadline = std::min(deadline, c->ex->deadline());
    }
    if (int e = net::pollMany(items.data(), items.size(), deadline); e != 0 && e != net::kTimedOut) {
      // Out of memory for the wait itself: say so once, pause, try again.
      if (!pollFailed) logLine("wait failed: " + net::sysError(e).Message());
      pollFailed = true;
      std::this_thread::sleep_for(10ms);
      continue;
    }
    auto now = Clock::now();
    size_t at = 0;
    if (waitInput && items[at++].ready) reader.Fill(read);
    for (Call* c : owners) {
      bool ready = items[at++].ready;
      if (c->ex && (ready || now >= c->ex->deadline())) advance(*c);
    }
    for (Call* c : calls)
      if (c->retryAt && !c->done && now >= *c->retryAt) postWithRetry(*c);
  }
  side.CloseListens();
  endSession();
  if (reader.Err()) {
    logLine("stdin read error: " + reader.Err()->Message());
    return 1;
  }
  return 0;
}

int RunOn(int inFd, int outFd, int errFd) {
  Output out(outFd);
  Proxy p;
  p.out = &out;
  p.newClient = transport::New;
  p.headers = requestHeaders(routing::FromEnv());
  p.logFd = errFd;
  return p.Run(inFd);
}

int Run(std::span<const std::string>, std::string_view) { return RunOn(0, 1, 2); }

}  // namespace kalvorn::mcpcmd
