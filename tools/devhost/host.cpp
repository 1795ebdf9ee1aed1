/*
 * Serves HTTP/1.1 on a loopback port with blocking sockets and a thread per connection. An accept
 * thread registers a descriptor and starts serve, whose Connection loop reads a request header,
 * checks it, takes in the body and answers, either with one reply or through a LiveChannel that
 * the work writes to while it runs. A stream that ends early leaves its events in a Replay shared
 * with the connection that resumes it. Host state is guarded by stateMu_, while lifecycleMu_,
 * taken first, puts rotation, port moves and stopping in sequence. The destructor depends on
 * connection threads unlisting themselves, since they are detached and cannot be joined.
 */
#include "host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "mcp_server.h"

namespace kalvorn::devhost {

namespace net = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr uint64_t kMaxRequestBody = 110ULL * 1024 * 1024;  // room for a 100 MiB echo
constexpr uint64_t kMaxDrainedBody = 1024 * 1024;            // read past a refusal to keep the connection
// A stop lets live answers send their last words for this long, then cuts.
constexpr auto kStopGrace = std::chrono::seconds(2);
#ifdef POLLRDHUP
// Reports that the peer has finished sending, without firing for ordinary unread data such as a
// pipelined request.
constexpr short kPeerGone = POLLRDHUP;
#else
constexpr short kPeerGone = POLLIN;  // a peek then tells an end from data
#endif

constexpr int kRetryMs = 100;        // what an early-ended stream asks the client to wait
constexpr size_t kMaxReplays = 64;   // early-ended streams kept for a resume

// Held across text, newline and flush, so lines from different threads do not mix.
std::mutex sayMu;

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Unknown";
  }
}

std::string errorBody(std::string_view message) {
  nlohmann::json j = {{"error", message}};
  return j.dump();
}

// The loop bound keeps the comparison inside hay, so neither view needs a terminating NUL. An
// empty hay, as a missing header gives, does not match a non-empty needle.
bool containsNoCase(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (strncasecmp(hay.data() + i, needle.data(), needle.size()) == 0) return true;
  return false;
}

bool acceptsEventStream(std::string_view accept) {
  return containsNoCase(accept, "text/event-stream") || containsNoCase(accept, "text/*") ||
         containsNoCase(accept, "*/*");
}

// Envelopes are printed one per line whatever the sender did; line breaks
// can only be white space in valid JSON, so a space keeps it valid.
std::string oneLine(std::string_view body) {
  std::string s(body);
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

// Tells a bad message, which deserves a 400, from a connection that is simply over. Socket errors
// belong to another category, and the two exclusions mean the peer closed between messages or in
// the middle of one. Size-limit errors share the HTTP category, so callers must test for them
// before calling this.
bool isParseError(const error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

// A blocking socket as Beast's synchronous stream: no io_context, so a
// connection thread owns nothing of the host but its descriptor.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}

  int fd() const { return fd_; }

  // Does one successful recv into the first non-empty buffer and returns; a short read is fine,
  // because Beast calls again until the parser has enough. End of input is reported as eof, which
  // Beast turns into end_of_stream or partial_message depending on how far the message got.
  template <class Buffers>
  size_t read_some(const Buffers& bufs, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(bufs); it != net::buffer_sequence_end(bufs); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        // A signal that interrupts the call is no failure of the connection, so the same buffer is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ec.assign(errno, boost::system::system_category());
        else if (n == 0) ec = net::error::eof;
        return n > 0 ? static_cast<size_t>(n) : 0;
      }
    }
    // Reached when the buffers have no room at all: zero bytes and no error, rather than a recv of
    // length 0 that would look like end of input.
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& bufs) {
    error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // May send less than it was given; net::write calls it repeatedly until the whole sequence has
  // gone or an error is set.
  template <class Buffers>
  size_t write_some(const Buffers& bufs, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(bufs); it != net::buffer_sequence_end(bufs); ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        // MSG_NOSIGNAL: a client that went away is an error here, not a signal.
        ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ec.assign(errno, boost::system::system_category());
        return n > 0 ? static_cast<size_t>(n) : 0;
      }
    }
    return 0;
  }
  template <class Buffers>
  size_t write_some(const Buffers& bufs) {
    error_code ec;
    size_t n = write_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
};

// Frames data as one HTTP chunk: the length in hexadecimal, a line break, the bytes, a line break.
// 26 bytes go out after "1a\r\n". Data must not be empty, since a zero length is the mark that
// ends the body.
bool writeChunk(FdStream& sock, std::string_view data) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::array<net::const_buffer, 3> bufs{net::buffer(size, std::strlen(size)), net::buffer(data.data(), data.size()),
                                        net::buffer("\r\n", 2)};
  error_code ec;
  net::write(sock, bufs, ec);
  return !ec;
}

bool endChunks(FdStream& sock) {
  error_code ec;
  net::write(sock, net::buffer("0\r\n\r\n", 5), ec);
  return !ec;
}

std::string sseHead(bool keepAlive) {
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Transfer-Encoding: chunked\r\n";
  // HTTP/1.1 connections persist by default, so just the closing case needs a header.
  if (!keepAlive) head += "Connection: close\r\n";
  return head + "\r\n";
}

// Named, not inlined into the caller: cppcheck takes a temporary handed
// straight to Say for one that outlives the call.
void announce(const std::string& line) { Say(line); }

// An answer carries a result or an error but no "method", which is what separates it from the
// other messages. Parsing runs with exceptions off: invalid text gives a discarded value, which is
// not an object and so yields false.
bool isRequestOrNotification(std::string_view message) {
  auto j = nlohmann::json::parse(message, nullptr, false);
  return j.is_object() && j.contains("method");
}

}  // namespace

// What a stream that ended early sent, for the GET that resumes it.
struct Replay {
  std::string id;
  // Guards events and done, which the working thread writes while a resuming connection reads
  // them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;  // event i goes out as "<id>-<i+1>"
  // Set once the work is over. A resume still sends the events it has not sent yet before it ends.
  bool done = false;
};

namespace {

// A live answer's side of the connection: one chunk per event, and waits
// that watch the client and a wake-up pipe at once, so a cancel or a closed
// connection is noticed at once rather than at the next tick.
class LiveChannel final : public Channel {
 public:
  // If the pipe cannot be made, both ends stay at -1, ready() is false and the caller answers 500.
  // Both ends are non-blocking: the read end so that draining stops when the pipe is empty, the
  // write end so that Wake does not hang on a full one.
  LiveChannel(FdStream& sock, bool sse) : sock_(sock), sse_(sse) {
    if (::pipe(wake_) != 0) {
      wake_[0] = wake_[1] = -1;
      return;
    }
    for (int fd : wake_) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
  }
  ~LiveChannel() override {
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }
  LiveChannel(const LiveChannel&) = delete;
  LiveChannel& operator=(const LiveChannel&) = delete;

  bool ready() const { return wake_[0] >= 0; }
  bool closed() const { return closed_; }
  bool detached() const { return detached_; }

  // Events get ids, and the stream ends after the first message that is not
  // the answer; the work goes on and a GET resumes it.
  bool Resumable(std::shared_ptr<Replay> replay) {
    replay_ = std::move(replay);
    // An event with empty data gives the client an id before there is a message. For stream
    // s00000001 it is "s00000001-0"; resuming from it starts at the first stored event.
    return chunk("id: " + replay_->id + "-0\nretry: " + std::to_string(kRetryMs) + "\ndata:\n\n");
  }
  const std::optional<std::string>& body() const { return body_; }

  bool Send(std::string_view message) override {
    if (closed_) return false;
    if (!sse_) {
      // A JSON answer has one body, so nothing is written yet and a later message replaces an
      // earlier one. live sends the last one when the work returns.
      body_ = std::string(message);
      return true;
    }
    if (!replay_) return chunk(SseEvent(message));
    size_t n;
    {
      // The event is stored before it is written, so a client that loses the connection during the
      // write can still fetch it. The lock ends before the network write, so a slow client does
      // not hold up a resume. The size after the insertion is the event's number, counted from 1.
      std::lock_guard lock(replay_->mu);
      replay_->events.emplace_back(message);
      n = replay_->events.size();
    }
    replay_->cv.notify_all();
    // This connection's stream has already ended; the event reaches the client through the GET
    // that waits on the Replay.
    if (detached_) return true;
    const std::string id = replay_->id + "-" + std::to_string(n);
    if (!chunk("id: " + id + "\n" + SseEvent(message))) return false;
    // The final answer leaves the stream open for live to finish. Another kind of message, such as
    // a progress notification, ends the stream here and leaves the rest to a resume.
    if (!isRequestOrNotification(message)) return true;
    if (!endChunks(sock_)) return closed_ = true, false;
    detached_ = true;
    // The client is expected to drop this connection now, and that must not be taken as a reason
    // to abandon the work.
    watchPeer_ = false;
    announce("[mcp] stream " + replay_->id + " ended early after " + id);
    return true;
  }

  bool KeepAlive() override {
    if (closed_) return false;
    // A line that starts with a colon is a comment to event-stream readers, so it tests the
    // connection without delivering an event. A JSON answer or an ended stream has nothing to
    // write and counts as alive.
    return !sse_ || detached_ || chunk(": keep-alive\n\n");
  }

  // Sleeps until the client goes, Wake is called or the deadline passes. A lost client is checked
  // before a wake-up, so kClosed wins when both are there, and once closed_ is set further calls
  // return at once.
  Wait WaitUntil(Clock::time_point deadline) override {
    for (;;) {
      if (closed_) return Wait::kClosed;
      // Rounded up: with 0.4 ms left, rounding down would give poll a timeout of 0 and spin until
      // the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Keeps the value within an int and at most an hour. A deadline 90 minutes away takes two
      // rounds: the first poll times out after 60 minutes, the deadline test at the bottom fails,
      // and the loop waits out the remaining 30.
      int timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, 60 * 60 * 1000));
      // poll ignores a negative descriptor, which is how the socket is left out once watchPeer_ is
      // false.
      pollfd p[2] = {{watchPeer_ ? sock_.fd() : -1, kPeerGone, 0}, {wake_[0], POLLIN, 0}};
      int n = ::poll(p, 2, timeout);
      if (n < 0 && errno == EINTR) continue;
      // poll reports these three conditions whether or not they were asked for.
      if (n < 0 || (p[0].revents & (POLLHUP | POLLERR | POLLNVAL))) return gone();
      if (p[0].revents & kPeerGone) {
        if (peerGone()) return gone();
        watchPeer_ = false;  // a pipelined request waits; only a hang-up shows now
      }
      if (p[1].revents & POLLIN) {
        char drain[64];
        // Empties the pipe, so several Wake calls made before this point come back as one kWoken.
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
        return Wait::kWoken;
      }
      if (n == 0 && Clock::now() >= deadline) return Wait::kDeadline;
    }
  }

  void Wake() override {
    // The byte stays in the pipe until it is read, so a Wake that comes before WaitUntil has
    // started is not lost.
    char c = 1;
    // Full pipe: a wake-up is already pending.
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }

 private:
  bool peerGone() const {
#ifdef POLLRDHUP
    return true;
#else
    // Looks at the next byte without taking it: 0 means the peer has finished sending, a byte
    // means a pipelined request that the connection's loop must still find there.
    char c;
    ssize_t r = ::recv(sock_.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
#endif
  }

  Wait gone() {
    closed_ = true;
    return Wait::kClosed;
  }

  bool chunk(const std::string& data) {
    // A failed write marks the channel closed for good, since a partly written chunk cannot be
    // repaired on the same connection.
    if (!writeChunk(sock_, data)) closed_ = true;
    return !closed_;
  }

  FdStream& sock_;
  bool sse_;
  int wake_[2] = {-1, -1};
  bool closed_ = false;
  bool watchPeer_ = true;
  bool detached_ = false;
  std::optional<std::string> body_;
  std::shared_ptr<Replay> replay_;
};

}  // namespace

void Say(std::string_view line) {
  std::lock_guard lock(sayMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Kept behind a unique_ptr so that the address given to the accept thread stays the same when
// ownership moves. It must go through closeListener before it is destroyed, because destroying a
// thread that is still joinable terminates the program.
struct Host::Listener {
  int fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
};

// One keep-alive connection: reads requests one after another and answers
// each before reading the next.
class Connection {
 public:
  Connection(Host& host, int fd) : host_(host), sock_(fd) {}

  void run() {
    // Lives across requests: a read can take in the start of the next pipelined request, and those
    // bytes wait here for the next parser.
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> p;
      p.header_limit(64 * 1024);
      p.body_limit(kMaxRequestBody);
      error_code ec;
      // Just the header is read here, so a refusal can be decided before up to 110 MiB of body is
      // taken in.
      http::read_header(sock_, buf, p, ec);
      if (ec) {
        if (ec == http::error::header_limit) reply(431, errorBody("header too large"), true);
        else if (isParseError(ec)) reply(400, errorBody("malformed request"), true);
        return;
      }
      const auto& req = p.get();
      // An HTTP/1.0 client gets its connection closed even when it asks for keep-alive.
      keepAlive_ = req.keep_alive() && req.version() == 11;
      bool expectContinue = containsNoCase(req[http::field::expect], "100-continue");

      if (int refusal = precheck(req)) {
        // Read a small body to keep the connection; anything else is cut.
        auto len = p.content_length();
        // Draining needs a body of known, small length that the client is sure to send. A declared
        // 500 bytes is read and the connection goes on; 5 MiB, a chunked body, or a client still
        // waiting for "100 Continue" ends it.
        bool drain = p.is_done() || (!expectContinue && !p.chunked() && len && *len <= kMaxDrainedBody);
        if (drain && !p.is_done()) http::read(sock_, buf, p, ec);
        // Unread body bytes would otherwise be parsed as the start of the next request.
        if (!drain || ec) keepAlive_ = false;
        refuse(refusal);
        if (!keepAlive_) return;
        continue;
      }
      if (expectContinue && !p.is_done()) {
        static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
        // The client may be holding its body back until it sees this interim answer, so it has to
        // go out before the body is read.
        net::write(sock_, net::buffer(k100.data(), k100.size()), ec);
        if (ec) return;
      }
      if (!p.is_done()) http::read(sock_, buf, p, ec);
      if (ec) {
        // Checked before isParseError, which would also accept this error and answer 400.
        if (ec == http::error::body_limit) reply(413, errorBody("body too large"), true);
        else if (isParseError(ec)) reply(400, errorBody("malformed request"), true);
        return;
      }
      if (!dispatch(p.get()) || !keepAlive_) return;
    }
  }

 private:
  static std::string_view path(const http::request<http::string_body>& req) {
    std::string_view t(req.target().data(), req.target().size());
    // Without a '?', find gives npos and substr keeps the whole target; "/mcp?x=1" gives "/mcp".
    return t.substr(0, t.find('?'));
  }

  // 0 when the request may go on, else the status that refuses it.
  int precheck(const http::request<http::string_body>& req) {
    auto auth = req[http::field::authorization];
    // Comes first, so a caller without the token gets 401 whatever the path or method.
    if (!host_.authorized(std::string_view(auth.data(), auth.size()))) return 401;
    auto p = path(req);
    bool mcp = p == "/mcp";
    const bool gets = host_.opt_.resumableStreams || host_.opt_.era == Era::k2025;
    bool allowed = req.method() == http::verb::post || (mcp && req.method() == http::verb::get && gets) ||
                   (mcp && req.method() == http::verb::delete_ && host_.opt_.sessions);
    // The method is judged before the path: GET /nowhere gives 405, while POST /nowhere gives 404.
    if (!allowed) return 405;
    if (!mcp && p != "/agent/event" && p != "/admin/rotate-token" && p != "/admin/move-port" &&
        p != "/admin/forget-sessions")
      return 404;
    return 0;
  }

  void refuse(int status) {
    switch (status) {
      case 401: reply(401, errorBody("unauthorized"), !keepAlive_, "WWW-Authenticate: Bearer\r\n"); break;
      case 405: reply(405, errorBody("only POST is served"), !keepAlive_, "Allow: POST\r\n"); break;
      default: reply(status, errorBody("no such path"), !keepAlive_); break;
    }
  }

  // False when the connection must end.
  bool dispatch(const http::request<http::string_body>& req) {
    auto p = path(req);
    if (p == "/agent/event") {
      Say("[event] " + oneLine(req.body()));
      return reply(200, "{}", false);
    }
    if (p == "/mcp") return mcp(req);
    if (p == "/admin/forget-sessions") {
      nlohmann::json j = {{"forgot", host_.ForgetSessions()}};
      return reply(200, j.dump(), false);
    }
    // precheck let through no other paths, so what is left is a rotation or a move. A move shuts
    // the reading side of this very connection, but its writing side stays open and the answer
    // below still goes out.
    bool ok = p == "/admin/rotate-token" ? host_.RotateToken() : host_.MovePort();
    if (!ok) return reply(500, errorBody("failed; see the devhost's output"), false);
    // Read after the change, so the caller learns the new values.
    nlohmann::json j = {{"port", host_.port()}, {"token", host_.token()}};
    // After a move this connection belongs to the old listener: end it.
    if (p == "/admin/move-port") keepAlive_ = false;
    return reply(200, j.dump(), false);
  }

  // Returns a view into req, valid as long as the request is. A missing header and an empty one
  // look the same here; where the difference matters, callers use find.
  static std::string_view header(const http::request<http::string_body>& req, std::string_view name) {
    auto it = req.find(boost::beast::string_view(name.data(), name.size()));
    if (it == req.end()) return {};
    return {it->value().data(), it->value().size()};
  }

  bool rpcError(int status, int code, const char* message) {
    // The id is null because these refusals come before the request's own id has been read.
    nlohmann::json j = {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", code}, {"message", message}}}};
    return reply(status, j.dump(), false);
  }

  static bool isInitialize(std::string_view body) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    // An id is required, so a notification with this method does not count. Reading "method" with
    // a null default keeps a body without one from throwing.
    return j.is_object() && j.contains("id") && j.value("method", nlohmann::json()) == "initialize";
  }

  bool mcp(const http::request<http::string_body>& req) {
    // The modern revision has no sessions, no GET stream and no resuming:
    // each POST stands alone, whatever the host keeps for older clients. A
    // 2025-only host knows no such revision and treats it as any other.
    const Era era = host_.opt_.era;
    const bool modern =
        era == Era::k2026 || (era == Era::kBoth && header(req, "MCP-Protocol-Version") == kModernVersion);
    if (modern && req.method() != http::verb::post)
      return reply(405, errorBody("only POST is served"), false, "Allow: POST\r\n");
    const bool initialize = req.method() == http::verb::post && isInitialize(req.body());
    const auto sid = host_.opt_.sessions && !modern ? header(req, "Mcp-Session-Id") : std::string_view();
    // initialize is exempt because it is the request that creates the session.
    if (host_.opt_.sessions && !initialize && !modern) {
      if (sid.empty()) return rpcError(400, -32000, "Bad Request: No valid session ID provided");
      auto version = host_.SessionVersion(sid);
      if (!version) return rpcError(404, -32001, "Session not found");
      // Handled before the version check, so a client can end its session without naming the
      // protocol version.
      if (req.method() == http::verb::delete_) {
        host_.EndSession(sid);
        return reply(200, "", false, "", "");
      }
      // After initialize every request names the version it agreed.
      if (auto sent = header(req, "MCP-Protocol-Version"); sent != *version) {
        Say("[mcp] session " + std::string(sid) + " refused: MCP-Protocol-Version '" + std::string(sent) +
            "', agreed '" + *version + "'");
        return rpcError(400, -32000, "Bad Request: MCP-Protocol-Version must name the session's version");
      }
    }
    if (req.method() == http::verb::get) {
      // A GET without an event to resume from asks for the session's own
      // stream, which only the 2025-only host offers.
      if (req.find("Last-Event-ID") == req.end()) {
        if (era != Era::k2025) return reply(405, errorBody("GET only resumes a stream"), false, "Allow: POST\r\n");
        McpAnswer a = StandingStream(std::string(sid), host_.calls_);
        if (a.live) return live(a, false);
        return reply(a.status, a.body, false, "", a.contentType);
      }
      return resume(header(req, "Last-Event-ID"));
    }

    // The views in r point into req, which belongs to the parser in run and lives until dispatch
    // returns. A session id sent along with initialize is dropped, since a new session is about to
    // be opened.
    McpRequest r{era, initialize ? std::string_view() : sid, req.body(), acceptsEventStream(header(req, "Accept")),
                 header(req, "MCP-Protocol-Version"), {}, {}, {}};
    if (auto it = req.find("Mcp-Method"); it != req.end()) r.methodHeader = header(req, "Mcp-Method");
    if (auto it = req.find("Mcp-Name"); it != req.end()) r.nameHeader = header(req, "Mcp-Name");
    constexpr std::string_view kParam = "Mcp-Param-";
    for (const auto& f : req) {
      std::string_view n(f.name_string().data(), f.name_string().size());
      // Header names are compared without regard to case, and the bare prefix with nothing after
      // it is skipped. "Mcp-Param-Region: eu" is passed on as the pair Region and eu.
      if (n.size() > kParam.size() && strncasecmp(n.data(), kParam.data(), kParam.size()) == 0)
        r.paramHeaders.emplace_back(n.substr(kParam.size()), std::string_view(f.value().data(), f.value().size()));
    }
    McpAnswer a = HandleMcp(r, host_.calls_);
    if (a.live) return live(a, host_.opt_.resumableStreams && !modern);
    std::string extra;
    // A session is opened only after initialize has been answered with 200. The version in that
    // answer is stored, and later requests are held to it.
    if (host_.opt_.sessions && initialize && a.status == 200) {
      auto answer = nlohmann::json::parse(a.body, nullptr, false);
      auto version = answer.value("/result/protocolVersion"_json_pointer, std::string());
      std::string id = host_.OpenSession(version);
      if (id.empty()) return reply(500, errorBody("cannot make a session id"), false);
      extra = "Mcp-Session-Id: " + id + "\r\n";
    }
    return reply(a.status, a.body, false, extra, a.contentType);
  }

  // The rest of a stream that ended early, from the event after lastId.
  bool resume(std::string_view lastId) {
    std::shared_ptr<Replay> r;
    size_t next = 0;
    // Split at the last dash: "s00000003-2" names stream s00000003 and sets next to 2, the index
    // of the third event, which then goes out as "s00000003-3". Trailing characters or a number
    // too large leave r null and give 404.
    if (auto dash = lastId.rfind('-'); dash != std::string_view::npos) {
      auto num = lastId.substr(dash + 1);
      auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), next);
      if (ec == std::errc() && end == num.data() + num.size()) r = host_.FindReplay(lastId.substr(0, dash));
    }
    if (!r) return reply(404, errorBody("no stream to resume"), false);
    Say("[mcp] stream " + r->id + " resumed after " + std::string(lastId));
    // The stream may stay open until the work ends, so the connection is not kept for further
    // requests.
    keepAlive_ = false;
    std::string head = sseHead(false);
    error_code ec;
    net::write(sock_, net::buffer(head), ec);
    if (ec) return false;
    for (;;) {
      std::string event;
      {
        std::unique_lock lock(r->mu);
        // Wakes for an unsent event or for the end of the work. Events are looked at first
        // afterwards, so those stored before done was set still go out.
        r->cv.wait(lock, [&] { return r->events.size() > next || r->done; });
        if (r->events.size() <= next) break;
        // Copied under the lock, because a Send from the working thread may reallocate the vector.
        // The write then happens without the lock, so a slow client does not block the work.
        event = r->events[next++];
      }
      if (!writeChunk(sock_, "id: " + r->id + "-" + std::to_string(next) + "\n" + SseEvent(event))) return false;
    }
    endChunks(sock_);
    return false;
  }

  // Returns false when the write failed, which ends the connection. Lines passed in extra must
  // bring their own line break, as they are put in just before the blank line that closes the
  // header.
  bool reply(int status, const std::string& body, bool close, std::string_view extra = "",
             std::string_view contentType = "application/json") {
    if (close) keepAlive_ = false;
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    if (status == 202) contentType = "";  // accepted: no body at all
    if (!contentType.empty()) head += "Content-Type: " + std::string(contentType) + "\r\n";
    head += "Content-Length: " + std::to_string(status == 202 ? 0 : body.size()) + "\r\n";
    if (!keepAlive_) head += "Connection: close\r\n";
    head += extra;
    head += "\r\n";
    // Header and body go to net::write as one sequence, without first being joined into one
    // string.
    std::array<net::const_buffer, 2> bufs{net::buffer(head), net::buffer(body.data(), status == 202 ? 0 : body.size())};
    error_code ec;
    net::write(sock_, bufs, ec);
    return !ec;
  }

  // An event stream opens at once, so the client sees it live; a JSON
  // answer goes when the work is done. Nothing to send ends the connection,
  // the only way left to say "no answer".
  bool live(const McpAnswer& a, bool resumable) {
    // Decides the order of things: an event stream writes its header before the work runs, a JSON
    // answer writes nothing until the work has returned.
    bool sse = a.contentType == "text/event-stream";
    LiveChannel ch(sock_, sse);
    if (!ch.ready()) return reply(500, errorBody("cannot make a wake-up pipe"), true);
    {
      std::lock_guard lock(host_.stateMu_);
      ++host_.liveAnswers_;
    }
    // Lowers the count on the early returns and on an exception as well; the host's destructor
    // waits for it to reach zero before it cuts connections.
    struct Done {
      Host& h;
      ~Done() {
        std::lock_guard lock(h.stateMu_);
        --h.liveAnswers_;
        h.connectionsGone_.notify_all();
      }
    } done{host_};

    std::shared_ptr<Replay> replay;
    // An early-ended stream's connection is busy until its work is done, so
    // the client must not wait on it for its next answer.
    if (sse && resumable) keepAlive_ = false;
    if (sse) {
      std::string head = sseHead(keepAlive_);
      error_code ec;
      net::write(sock_, net::buffer(head), ec);
      if (ec) return false;
      if (resumable && !ch.Resumable(replay = host_.NewReplay())) return false;
    }
    a.live(ch);
    // A stream that did not end early has nothing left to resume, so its Replay is dropped; a
    // detached one is kept.
    if (replay) host_.FinishReplay(replay, ch.detached());
    // A detached stream has already sent its closing chunk, and a closed one can take no more
    // bytes.
    if (ch.closed() || ch.detached()) return false;
    if (sse) return endChunks(sock_);
    if (!ch.body()) return false;
    return reply(200, *ch.body(), false, "", a.contentType);
  }

  Host& host_;
  FdStream sock_;
  bool keepAlive_ = true;
};

Host::Host(Options opt) : opt_(std::move(opt)) {}

std::expected<std::unique_ptr<Host>, std::string> Host::Start(Options opt) {
  if (opt.era == Era::k2025) opt.sessions = true;
  if (opt.era == Era::k2026 && (opt.sessions || opt.resumableStreams))
    return std::unexpected("the 2026-07-28 revision has no sessions and no resumable streams");
  std::unique_ptr<Host> h(new Host(std::move(opt)));
  // Set before listen, whose accept thread starts at once and may already have a request to
  // authorize.
  h->token_ = h->opt_.token;
  auto l = h->listen(h->opt_.port, 0);
  if (!l) return std::unexpected(l.error());
  h->listener_ = std::move(*l);
  h->port_ = h->listener_->port;
  // Start does not leave a host running that could not publish: the listener is closed again
  // before the error is returned.
  if (auto p = h->publish(); !p) {
    h->Stop();
    return std::unexpected("cannot write the runtime file: " + p.error());
  }
  return h;
}

Host::~Host() {
  // Joins the accept thread, so no connection can be added while the rest of this runs.
  Stop();
  std::unique_lock lock(stateMu_);
  // Woken by the stop, live answers end on their own; one stuck on a client
  // that reads nothing is cut below.
  connectionsGone_.wait_for(lock, kStopGrace, [this] { return liveAnswers_ == 0; });
  // Wakes threads blocked in recv or send. The descriptors are left open here; each serve closes
  // its own, and the wait below lasts until the last has done so.
  for (const auto& [fd, gen] : connections_) ::shutdown(fd, SHUT_RDWR);
  connectionsGone_.wait(lock, [this] { return connections_.empty(); });
}

uint16_t Host::port() const {
  std::lock_guard lock(stateMu_);
  return port_;
}

std::string Host::token() const {
  std::lock_guard lock(stateMu_);
  return token_;
}

bool Host::authorized(std::string_view header) const {
  std::string want;
  {
    std::lock_guard lock(stateMu_);
    // The lock covers just the copy of the token, so a rotation takes effect from the next
    // request's check, also on connections already open. The match is exact, including the case of
    // "Bearer".
    want = "Bearer " + token_;
  }
  if (header.size() != want.size()) return false;
  unsigned char diff = 0;  // no early exit: the time taken tells nothing
  for (size_t i = 0; i < want.size(); ++i) diff |= static_cast<unsigned char>(header[i] ^ want[i]);
  return diff == 0;
}

std::expected<void, std::string> Host::publish() {
  if (!opt_.runtimeFile) return {};
  // port() and token() each take stateMu_, which is not recursive, so publish must be called
  // without it.
  return opt_.runtimeFile->Publish(port(), token());
}

std::expected<std::unique_ptr<Host::Listener>, std::string> Host::listen(uint16_t port, uint64_t generation) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  // Lets a fixed port be bound again while connections from an earlier run are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  // getsockname writes the bound address back into a, which is how the port chosen by the kernel
  // is learned when port is 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Built before the close, which could change errno.
    std::string err = "listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return std::unexpected(err);
  }
  auto l = std::make_unique<Listener>();
  l->fd = fd;
  l->port = ntohs(a.sin_port);
  // Started last, when the listener's descriptor is in place. The thread gets a bare pointer, so
  // the listener must outlive it.
  l->acceptor = std::thread(&Host::acceptLoop, this, l.get(), generation);
  return l;
}

void Host::closeListener(std::unique_ptr<Listener> l) {
  if (!l) return;
  // The order matters: the flag first so the loop does not go round again, then the shutdown to
  // wake it, then the join. The descriptor is closed last, so its number cannot be reused while
  // accept may still be called on it.
  l->stopping = true;
  ::shutdown(l->fd, SHUT_RDWR);  // wakes the blocked accept and refuses new connections
  l->acceptor.join();
  ::close(l->fd);
}

void Host::acceptLoop(Listener* l, uint64_t generation) {
  while (!l->stopping) {
    int c = ::accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // The pending connection stays in the queue, so trying again at once would fail the same way
      // and spin. The pause gives other connections time to free something.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return;
    }
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // events must not wait for ACKs
    {
      std::lock_guard lock(stateMu_);
      // Listed before its thread exists, so serve finds the entry to erase and the destructor
      // cannot miss the connection.
      connections_[c] = generation;
    }
    try {
      // Detached, so connections_ is the record of what still runs. If the thread cannot be
      // started, the entry and the descriptor are taken back here.
      std::thread([this, c] { serve(c); }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(stateMu_);
      connections_.erase(c);
      ::close(c);
    }
  }
}

void Host::serve(int fd) {
  // An exception that left the thread's function would terminate the whole program; here it costs
  // one connection.
  try {
    Connection(*this, fd).run();
  } catch (const std::exception& e) {
    Say(std::string("[devhost] connection error: ") + e.what());
  }
  // Unlisted and closed under the lock, so nobody shuts down a reused
  // number; after this the thread touches nothing of the host.
  std::lock_guard lock(stateMu_);
  connections_.erase(fd);
  ::close(fd);
  // Notified with the lock still held, so the waiting destructor cannot go on and destroy the
  // condition variable during the call.
  if (connections_.empty()) connectionsGone_.notify_all();
}

bool Host::RotateToken() {
  std::lock_guard lifecycle(lifecycleMu_);
  // After a stop the runtime file is gone; publishing here would bring it back.
  if (stopped_) return false;
  auto t = RandomToken();
  if (!t) {
    Say("[devhost] token not rotated: " + t.error());
    return false;
  }
  {
    std::lock_guard lock(stateMu_);
    token_ = *t;
  }
  // The new token is already in force, so a failed write is reported but the rotation still counts
  // as done.
  if (auto p = publish(); !p) Say("[devhost] runtime file not rewritten: " + p.error());
  Say("[devhost] token rotated: export KALVORN_API_TOKEN=" + *t);
  return true;
}

bool Host::MovePort() {
  std::lock_guard lifecycle(lifecycleMu_);
  if (stopped_) return false;
  uint64_t generation;
  {
    std::lock_guard lock(stateMu_);
    // Stored into generation_ only after listening has succeeded, so a failed move changes
    // nothing.
    generation = generation_ + 1;
  }
  // The new listener opens before the old one closes: on failure the old port goes on serving.
  // Port 0 lets the kernel pick a free one.
  auto l = listen(0, generation);
  if (!l) {
    Say("[devhost] port not moved: " + l.error());
    return false;
  }
  auto old = std::move(listener_);
  listener_ = std::move(*l);
  {
    std::lock_guard lock(stateMu_);
    generation_ = generation;
    port_ = listener_->port;
  }
  // Joining the old accept thread here means its connections are all listed before the loop below
  // looks for them. It does not wait for connection threads, one of which may be making this call.
  closeListener(std::move(old));
  if (auto p = publish(); !p) Say("[devhost] runtime file not rewritten: " + p.error());
  {
    // Read side only: a request being answered still gets its answer, then
    // the connection sees end of input and closes.
    std::lock_guard lock(stateMu_);
    // Connections from the new listener carry the new generation and are passed over: after a
    // first move, those marked 0 are shut and those marked 1 stay.
    for (const auto& [fd, gen] : connections_)
      if (gen < generation) ::shutdown(fd, SHUT_RD);
  }
  Say("[devhost] port moved: export KALVORN_API_PORT=" + std::to_string(port()));
  return true;
}

std::string Host::OpenSession(std::string version) {
  auto t = RandomToken();
  // An empty id tells the caller to answer 500; no session has been stored.
  if (!t) return {};
  std::string id = t->substr(0, 32);
  {
    std::lock_guard lock(stateMu_);
    sessions_[id] = std::move(version);
  }
  Say("[mcp] session " + id + " opened");
  return id;
}

std::optional<std::string> Host::SessionVersion(std::string_view id) const {
  std::lock_guard lock(stateMu_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return std::nullopt;
  // A copy, since the entry may be erased as soon as the lock is released.
  return it->second;
}

void Host::EndSession(std::string_view id) {
  {
    std::lock_guard lock(stateMu_);
    // Removed before calls_ is told, so a request arriving in between already gets 404. stateMu_
    // is released first and is not held during that call.
    sessions_.erase(std::string(id));
  }
  calls_.EndSession(id);
  Say("[mcp] session " + std::string(id) + " ended");
}

int Host::ForgetSessions() {
  size_t n;
  {
    std::lock_guard lock(stateMu_);
    // Counted under the same lock as the clearing, so the number matches what was removed.
    n = sessions_.size();
    sessions_.clear();
  }
  calls_.ForgetSessions();
  Say("[devhost] forgot " + std::to_string(n) + " sessions");
  return static_cast<int>(n);
}

std::shared_ptr<Replay> Host::NewReplay() {
  auto r = std::make_shared<Replay>();
  char id[32];
  std::lock_guard lock(stateMu_);
  // Zero padding makes the map's text order match the order of creation: s00000009 sorts before
  // s00000010. Adding a 65th entry drops the oldest; work still writing to it keeps its own
  // shared_ptr, but a resume no longer finds it.
  std::snprintf(id, sizeof id, "s%08llu", static_cast<unsigned long long>(++streams_));
  r->id = id;
  replays_[r->id] = r;
  // Ids grow in order, so the first is the oldest.
  if (replays_.size() > kMaxReplays) replays_.erase(replays_.begin());
  return r;
}

std::shared_ptr<Replay> Host::FindReplay(std::string_view id) const {
  std::lock_guard lock(stateMu_);
  auto it = replays_.find(std::string(id));
  // The shared pointer keeps the Replay alive for a resume even if the map drops it meanwhile.
  return it == replays_.end() ? nullptr : it->second;
}

void Host::FinishReplay(const std::shared_ptr<Replay>& r, bool keep) {
  {
    std::lock_guard lock(r->mu);
    // Changed under the mutex, so a resume that has just tested its condition cannot miss the
    // notification and sleep on.
    r->done = true;
  }
  r->cv.notify_all();
  if (keep) return;
  std::lock_guard lock(stateMu_);
  replays_.erase(r->id);
}

void Host::Stop() {
  std::lock_guard lifecycle(lifecycleMu_);
  if (stopped_) return;
  stopped_ = true;
  // New connections are cut off first, then the file that points clients here is removed, then the
  // running calls are stopped. Open connections are left alone; the destructor ends them.
  closeListener(std::move(listener_));
  if (opt_.runtimeFile) opt_.runtimeFile->Remove();
  calls_.Stop();
}

}  // namespace kalvorn::devhost
