#include "transport/transport.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "transport/framing.h"
#include "transport/net.h"

namespace kalvorn::transport {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

namespace {


struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool operator==(const Endpoint& o) const { return len == o.len && std::memcmp(&addr, &o.addr, len) == 0; }
};

struct Target {
  Endpoint endpoint;
  std::string hostHeader;
  std::string path;
};

// Splits "http://host[:port][/path]" without a resolver: only IP literals
// are accepted, the port is never narrowed, anything odd is an error.
Result<Target> parseURL(const std::string& url) {
  auto bad = [&](const std::string& why) { return Fail("parse \"" + url + "\": " + why); };
  constexpr std::string_view scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return bad("unsupported protocol scheme");
  size_t authEnd = url.find_first_of("/?#", scheme.size());
  if (authEnd == std::string::npos) authEnd = url.size();
  std::string_view auth(url.data() + scheme.size(), authEnd - scheme.size());
  std::string_view host = auth, port;
  if (!auth.empty() && auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    host = auth.substr(1, close - 1);
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad("invalid port \"" + std::string(rest) + "\" after host");
      port = rest.substr(1);
    }
  } else if (size_t colon = auth.rfind(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
  }
  for (char c : port)
    if (c < '0' || c > '9') return bad("invalid port \":" + std::string(port) + "\" after host");
  unsigned long portNum = 80;
  if (!port.empty()) {
    if (port.size() > 5) return bad("invalid port " + std::string(port));
    portNum = std::stoul(std::string(port));
    if (portNum > 65535) return bad("invalid port " + std::string(port));
  }
  Target t;
  std::string hostText(host);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&t.endpoint.addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&t.endpoint.addr);
  if (inet_pton(AF_INET, hostText.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(portNum));
    t.endpoint.len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, hostText.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(portNum));
    t.endpoint.len = sizeof(sockaddr_in6);
  } else {
    return bad("host \"" + hostText + "\" is not an IP address");
  }
  t.hostHeader = std::string(auth);
  std::string_view rest(url.data() + authEnd, url.size() - authEnd);
  if (!rest.empty() && rest.front() == '#') rest = {};
  t.path = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  if (rest.empty()) t.path = "/";
  for (unsigned char c : t.path)
    if (c <= 0x20 || c == 0x7f) return bad("invalid character in path");
  return t;
}

Error timeoutError() { return Error("deadline exceeded", ETIMEDOUT); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The most of the peer's framing held at once: the head, a chunk's size line
// with its extensions, the last chunk with its trailer. Without a bound a
// line that never ends would take all the memory there is.
constexpr size_t kFrameLimit = size_t{64} * 1024;
// The read buffer never grows: a chunk line at the limit fits with the end
// of the chunk before it and its own line end.
constexpr size_t kBufferSize = kFrameLimit + 4;
// Except one for an answer whose body is dropped, which has a head of a
// hundred bytes or so: it starts at a page and grows to the full size only
// when what it holds whole needs it.
constexpr size_t kDropBufferSize = 4096;

// The only transfer coding we decode is a lone "chunked". Anything else
// ("gzip, chunked", "chunked, chunked") would hand on bytes that are not the
// body, so it is no usable answer.
bool onlyChunked(std::string_view te) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!te.empty() && blank(te.front())) te.remove_prefix(1);
  while (!te.empty() && blank(te.back())) te.remove_suffix(1);
  return EqualFold(te, "chunked");
}

}  // namespace

// Kept-alive connections and read buffers, each lent to one exchange at a
// time and handed back when it ended cleanly. A few are kept, for callers
// with several exchanges under way; the rest are let go.
struct HttpClient::Impl {
  static constexpr size_t kKeep = 4;

  std::mutex mu;  // callers may share a client across threads
  struct Idle {
    net::Socket fd;
    Endpoint peer;
  };
  std::vector<Idle> idle;  // the most recently used last
  // Kept between exchanges and never zero-filled: a fresh 64 KiB of zeroes
  // per call was most of a hook run's instructions.
  struct Buffer {
    std::unique_ptr<char[]> data;
    size_t cap;
  };
  std::vector<Buffer> buffers;

  ~Impl() {
    for (const auto& i : idle) net::close(i.fd);
  }

  // An idle connection to ep that is still usable, else none.
  net::Socket take(const Endpoint& ep) {
    std::lock_guard lock(mu);
    while (!idle.empty()) {
      Idle i = idle.back();
      idle.pop_back();
      if (i.peer == ep && net::idleUsable(i.fd)) return i.fd;
      net::close(i.fd);
    }
    return net::kNoSocket;
  }

  void giveBack(net::Socket s, const Endpoint& ep) {
    std::lock_guard lock(mu);
    if (idle.size() >= kKeep) {
      net::close(idle.front().fd);
      idle.erase(idle.begin());
    }
    idle.push_back({s, ep});
  }

  void takeBuffer(std::unique_ptr<char[]>& b, size_t& c) {
    std::lock_guard lock(mu);
    if (buffers.empty()) return;
    b = std::move(buffers.back().data);
    c = buffers.back().cap;
    buffers.pop_back();
  }

  void giveBuffer(std::unique_ptr<char[]> b, size_t c) {
    std::lock_guard lock(mu);
    if (buffers.size() < kKeep) buffers.push_back({std::move(b), c});
  }
};

namespace {

// A body that hands its bytes to a Sink instead of keeping them.
struct SinkBody {
  struct value_type {
    Sink* sink = nullptr;
    std::optional<Error> err;  // why the sink stopped the exchange
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& v) : v_(v) {}
    void init(const boost::optional<uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    size_t put(const Buffers& bufs, beast::error_code& ec) {
      ec = {};
      size_t n = 0;
      for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
        boost::asio::const_buffer b = *it;
        if (auto r = v_.sink->OnBody(std::string_view(static_cast<const char*>(b.data()), b.size())); !r) {
          v_.err = std::move(r.error());
          ec = beast::errc::make_error_code(beast::errc::operation_canceled);
          return n;
        }
        n += b.size();
      }
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& v_;
  };
};

using Parser = http::response_parser<SinkBody>;

}  // namespace

struct Exchange::Impl {
  enum class Stage { Connect, Write, Read, Done };

  std::shared_ptr<HttpClient> client;
  std::string url;
  Endpoint endpoint;
  std::string head;
  std::string_view body;
  std::string_view headLeft, bodyLeft;  // not sent yet
  bool reused = false;  // on the idle connection, which the host may just have closed
  ExchangeOptions opt;
  int64_t maxBody = 0;
  Sink* sink = nullptr;

  net::Socket fd = net::kNoSocket;
  Stage stage = Stage::Connect;
  Clock::time_point deadline;
  std::unique_ptr<Parser> parser;
  std::optional<FramingReader> dropped;  // in place of the parser when the body is dropped
  bool headChecked = false, startLineSeen = false;
  bool live = false;  // an event stream bounded by its silences
  std::unique_ptr<char[]> buf;
  size_t cap = 0, have = 0;
  bool eof = false;

  ~Impl() {
    if (fd != net::kNoSocket) net::close(fd);
    if (buf && cap == kBufferSize) client->impl().giveBuffer(std::move(buf), cap);
  }

  // Every failure ends the exchange and drops its connection.
  Error fail(Error e) {
    if (fd != net::kNoSocket) net::close(fd);
    fd = net::kNoSocket;
    Stage at = stage;
    stage = Stage::Done;
    if (at == Stage::Done) return e;
    std::string prefix = opt.method + " " + url + ": ";
    prefix += at == Stage::Connect ? "connect: " : at == Stage::Write ? "write: " : "read response: ";
    return Error::Wrap(prefix, std::move(e));
  }

  Error limitError() {
    if (fd != net::kNoSocket) net::close(fd);
    fd = net::kNoSocket;
    stage = Stage::Done;
    return Error("response body exceeds " + std::to_string(maxBody) + " byte limit");
  }

  // Where live event streams are asked for, the body limit is set once the
  // head is judged: Beast refuses a Content-Length over it while finishing
  // the head, and a live stream, bounded message by message, may declare any.
  void newParser() {
    if (opt.dropBody) {
      dropped.emplace(static_cast<uint64_t>(maxBody), kFrameLimit);
      headChecked = false;
      startLineSeen = true;  // its status line needs no mending
      return;
    }
    parser = std::make_unique<Parser>();
    parser->header_limit(kFrameLimit);
    if (opt.liveEventStreams) parser->body_limit(boost::none);
    else parser->body_limit(static_cast<uint64_t>(maxBody));
    parser->eager(false);  // stop after the head, so it is judged before the body is read
    parser->get().body().sink = sink;
    headChecked = startLineSeen = false;
  }

  // What the parser left in a full buffer: framing that does not end, as
  // every byte of a body is taken as it comes.
  Error framingTooLong() const {
    std::string what = "response head";
    if (dropped ? dropped->headDone() : parser->is_header_done()) {
      std::string_view rest(buf.get(), have);
      if (rest.starts_with("\r\n")) rest.remove_prefix(2);  // the end of the chunk before
      what = rest.find('\n') == std::string_view::npos ? "chunk size line" : "chunk trailer";
    }
    return Error(what + " exceeds " + std::to_string(kFrameLimit) + " byte limit");
  }

  // Until its head is complete the parser consumes nothing, so the status
  // line stays at the front of buf. Widely used clients accept one without
  // a reason phrase ("HTTP/1.1 200"); the parser wants the blank before it.
  void mendStatusLine() {
    const void* nl = std::memchr(buf.get(), '\n', have);
    if (!nl) return;
    startLineSeen = true;
    size_t len = static_cast<size_t>(static_cast<const char*>(nl) - buf.get());
    if (len > 0 && buf[len - 1] == '\r') --len;
    const char* b = buf.get();
    if (len != 12 || std::memcmp(b, "HTTP/", 5) != 0 || !isDigit(b[5]) || b[6] != '.' || !isDigit(b[7]) ||
        b[8] != ' ' || !isDigit(b[9]) || !isDigit(b[10]) || !isDigit(b[11]))
      return;
    if (have == cap) return;  // never: reads keep a byte free for this
    std::memmove(buf.get() + 13, buf.get() + 12, have - 12);
    buf[12] = ' ';
    ++have;
  }

  // Feeds what is buffered: Done when the final answer is complete.
  Result<bool> parse() {
    if (dropped) return parseDropped();
    for (;;) {
      while (have > 0 && !parser->is_done()) {
        if (!startLineSeen) mendStatusLine();
        beast::error_code ec;
        size_t used = parser->put(boost::asio::buffer(buf.get(), have), ec);
        if (auto& err = parser->get().body().err) return Fail(fail(std::move(*err)));
        if (ec == http::error::body_limit) return Fail(limitError());
        if (ec == http::error::header_limit) return Fail(fail(framingTooLong()));
        if (ec && ec != http::error::need_more) return Fail(fail(Error(LowerFirst(ec.message()))));
        // Even when it asks for more, the parser may have taken a prefix.
        std::memmove(buf.get(), buf.get() + used, have - used);
        have -= used;
        if (!headChecked && parser->is_header_done()) {
          headChecked = true;
          auto& h = parser->get();
          unsigned status = h.result_int();
          if (status == 101) return Fail(fail(Error("unexpected 101 switching protocols answer")));
          if (auto te = h.find(http::field::transfer_encoding); te != h.end() && !onlyChunked(te->value()))
            return Fail(fail(Error("unsupported transfer coding \"" + std::string(te->value()) + "\"")));
          if (status < 100 || status > 199) {
            std::string_view type;
            if (auto it = h.find(http::field::content_type); it != h.end()) type = it->value();
            if (opt.liveEventStreams && status < 400 && IsEventStream(type)) {
              live = true;
              deadline = opt.silence ? Clock::now() + std::chrono::duration_cast<Clock::duration>(*opt.silence)
                                     : Clock::time_point::max();
            } else if (opt.liveEventStreams) {
              // Held whole: judged as Beast would have.
              if (auto n = parser->content_length(); n && !parser->is_done() && *n > static_cast<uint64_t>(maxBody))
                return Fail(limitError());
              parser->body_limit(static_cast<uint64_t>(maxBody));
            }
            std::string_view captured;
            if (!opt.capture.empty())
              if (auto it = h.find(opt.capture); it != h.end()) captured = it->value();
            if (auto r = sink->OnHead(static_cast<int>(status), type, captured); !r)
              return Fail(fail(std::move(r.error())));
          }
          parser->eager(true);
        }
        if (ec || used == 0) break;
      }
      if (!parser->is_done()) break;
      unsigned status = parser->get().result_int();
      // Interim 1xx answers carry no body and precede the real one.
      if (status < 100 || status > 199) return true;
      newParser();
    }
    if (eof) {
      if (!parser->got_some()) return Fail(fail(Error("connection closed before any answer")));
      beast::error_code ec;
      parser->put_eof(ec);
      if (auto& err = parser->get().body().err) return Fail(fail(std::move(*err)));
      if (ec)
        return Fail(fail(Error(ec == http::error::partial_message ? "connection closed before the answer was complete"
                                                                   : LowerFirst(ec.message()))));
      return true;
    }
    if (have == cap) return Fail(fail(framingTooLong()));
    return false;
  }

  // The same for an answer whose body is dropped: only its status goes on.
  Result<bool> parseDropped() {
    auto used = dropped->put(std::string_view(buf.get(), have));
    if (!used) return Fail(dropped->overLimit() ? limitError() : fail(std::move(used.error())));
    std::memmove(buf.get(), buf.get() + *used, have - *used);
    have -= *used;
    if (!headChecked && dropped->headDone()) {
      headChecked = true;
      if (auto r = sink->OnHead(dropped->status(), {}, {}); !r) return Fail(fail(std::move(r.error())));
    }
    if (dropped->done()) return true;
    if (eof) {
      if (auto r = dropped->putEof(); !r) return Fail(fail(std::move(r.error())));
      return true;
    }
    if (have == kBufferSize) return Fail(fail(framingTooLong()));  // a smaller one grows at the next read
    return false;
  }

  void finish() {
    // Reuse only a cleanly finished exchange with nothing left over.
    if (eof || have != 0 || !(dropped ? dropped->keepAlive() : parser->get().keep_alive())) {
      net::close(fd);
    } else {
      client->impl().giveBack(fd, endpoint);
    }
    fd = net::kNoSocket;
    stage = Stage::Done;
  }

  // A kept-alive connection the host closed just as we reused it fails or
  // ends before any answer: the host never took the request, so it goes
  // once more on a fresh connection. None when this is no such case, else
  // what advance() returns: Write with the new connect under way, or its
  // error.
  std::optional<Result<Want>> againFresh() {
    if (!reused || have != 0 || (dropped ? dropped->gotSome() : parser->got_some())) return std::nullopt;
    reused = false;
    net::close(fd);
    fd = net::kNoSocket;
    stage = Stage::Connect;
    headLeft = head;
    bodyLeft = body;
    net::Socket s = net::kNoSocket;
    if (int e = net::startConnect(&endpoint.addr, static_cast<int>(endpoint.len), &s))
      return Fail(fail(net::sysError(e)));
    fd = s;
    return Want::Write;
  }

  Result<Want> advance() {
    // Bounded work per call, so one busy stream cannot starve its neighbours.
    constexpr int kReadsPerTurn = 16;
    int reads = 0;
    for (;;) {
      // Checked on every pass, not only when a read would block: a peer that
      // never stops sending (endless interim heads, one-byte chunks) must not
      // outlast the limit.
      if (stage != Stage::Done && Clock::now() >= deadline) return Fail(fail(timeoutError()));
      switch (stage) {
        case Stage::Done:
          return Want::Done;
        case Stage::Connect:
          if (int e = net::connectError(fd)) return Fail(fail(net::sysError(e)));
          stage = Stage::Write;
          continue;
        case Stage::Write: {
          int err = 0;
          std::ptrdiff_t n = net::send2(fd, headLeft, bodyLeft, &err);
          if (n < 0) {
            if (auto again = againFresh()) return std::move(*again);
            return Fail(fail(net::sysError(err)));
          }
          if (n == 0) return Want::Write;
          auto sent = static_cast<size_t>(n);
          size_t fromHead = std::min(sent, headLeft.size());
          headLeft.remove_prefix(fromHead);
          bodyLeft.remove_prefix(sent - fromHead);
          if (!headLeft.empty() || !bodyLeft.empty()) continue;
          stage = Stage::Read;
          return Want::Read;  // right after sending nothing is there yet: poll first
        }
        case Stage::Read: {
          if (reads++ == kReadsPerTurn) return Want::Read;
          // A byte stays free for mendStatusLine until the status line is in;
          // the head's limit fails a longer one before the buffer fills.
          size_t room = cap - have - (startLineSeen ? 0 : 1);
          if (room == 0 && cap < kBufferSize) {
            auto bigger = std::make_unique_for_overwrite<char[]>(kBufferSize);
            std::memcpy(bigger.get(), buf.get(), have);
            buf = std::move(bigger);
            room += kBufferSize - cap;
            cap = kBufferSize;
          }
          if (room == 0) return Fail(fail(framingTooLong()));
          int err = 0;
          std::ptrdiff_t n = net::recvSome(fd, buf.get() + have, room, &err);
          if (n > 0) {
            have += static_cast<size_t>(n);
          } else if (n < 0 && err == net::kWouldBlock) {
            return Want::Read;
          } else {
            // Ended or failed under us.
            if (auto again = againFresh()) return std::move(*again);
            if (n < 0) return Fail(fail(net::sysError(err)));
            eof = true;
          }
          auto done = parse();
          if (!done) return Fail(std::move(done.error()));
          if (*done) {
            finish();
            return Want::Done;
          }
          // The silence starts once what came is handed on: time the sink
          // spent blocked (a client not reading) is not the peer's.
          if (n > 0 && live && opt.silence)
            deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(*opt.silence);
          continue;
        }
      }
    }
  }
};

Exchange::Exchange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Exchange::~Exchange() = default;

Exchange::Want Exchange::want() const {
  switch (impl_->stage) {
    case Impl::Stage::Connect:
    case Impl::Stage::Write: return Want::Write;
    case Impl::Stage::Read: return Want::Read;
    default: return Want::Done;
  }
}

net::Socket Exchange::socket() const { return impl_->fd; }
Clock::time_point Exchange::deadline() const { return impl_->deadline; }
void Exchange::Postpone(Clock::duration d) {
  if (impl_->deadline < Clock::time_point::max() - d) impl_->deadline += d;
}
void Exchange::Bound(std::optional<std::chrono::nanoseconds> silence) {
  if (!impl_->live) return;
  impl_->opt.silence = silence;
  impl_->deadline = silence ? Clock::now() + std::chrono::duration_cast<Clock::duration>(*silence) : Clock::time_point::max();
}
Result<Exchange::Want> Exchange::Advance() { return impl_->advance(); }

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;

std::shared_ptr<HttpClient> HttpClient::Default() {
  static std::shared_ptr<HttpClient> shared = std::make_shared<HttpClient>();
  return shared;
}

// Only the first 17 bytes decide, and no non-ASCII letter lower-cases to one
// of them, so an ASCII fold of those bytes is enough.
bool IsEventStream(std::string_view contentType) {
  constexpr std::string_view kType = "text/event-stream";
  return contentType.size() >= kType.size() && EqualFold(contentType.substr(0, kType.size()), kType);
}

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Header names are compared without case; setting one replaces it. Says
// what is wrong with a header that cannot be sent.
std::optional<std::string> setField(Fields& fields, std::string_view name, std::string_view value) {
  // Refuse what would split or smuggle a header line, and every other
  // control character (tab aside), which no header value may carry.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return "invalid header value for " + std::string(name);
  std::string key = CanonicalHeaderKey(name);
  if (key.empty()) return "empty header name";
  for (unsigned char c : key)
    if (!IsTokenChar(c)) return "invalid header name \"" + key + "\"";
  // These describe the message itself and are always ours.
  for (std::string_view own : {"Host", "Content-Length", "Transfer-Encoding", "Connection"})
    if (EqualFold(key, own)) return std::nullopt;
  for (auto& [k, v] : fields)
    if (EqualFold(k, key)) {
      k = std::move(key);
      v = std::string(value);
      return std::nullopt;
    }
  fields.emplace_back(std::move(key), std::string(value));
  return std::nullopt;
}

// Each line a token, ": ", a value without control characters (tab aside)
// and CRLF: nothing in them can start another header.
bool validHeadLines(std::string_view lines) {
  while (!lines.empty()) {
    size_t colon = lines.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    for (unsigned char c : lines.substr(0, colon))
      if (!IsTokenChar(c)) return false;
    size_t end = lines.find("\r\n", colon);
    if (end == std::string_view::npos || lines.substr(colon + 1, 1) != " ") return false;
    for (unsigned char c : lines.substr(colon + 2, end - colon - 2))
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    lines.remove_prefix(end + 2);
  }
  return true;
}

}  // namespace

Result<std::string> FormatHeaders(const Headers& headers) {
  Fields fields;
  for (const auto& [k, v] : headers) {
    // Start sets these before the caller's, which may replace them: not
    // something lines sent after them can do.
    if (EqualFold(k, "Content-Type") || EqualFold(k, "Authorization")) return Fail("header set by the client: " + k);
    if (auto e = setField(fields, k, v)) return Fail(std::move(*e));
  }
  std::string lines;
  for (const auto& [k, v] : fields) lines.append(k).append(": ").append(v).append("\r\n");
  return lines;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name)
    if (!IsTokenChar(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Client FromFile(const runtime::File& f) {
  Client c;
  c.BaseURL = "http://127.0.0.1:" + std::to_string(f.Port);
  c.Token = f.Token;
  return c;
}

Result<Client> New() {
  auto f = runtime::ReadEnvOrFile();
  if (!f) return Fail(std::move(f.error()));
  return FromFile(*f);
}

Result<std::unique_ptr<Exchange>> Client::Start(std::string_view path, std::string_view body,
                                                const Headers* headers, const ExchangeOptions& opt,
                                                Sink* sink) const {
  auto ex = std::make_unique<Exchange::Impl>();
  ex->deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(opt.limit);
  ex->url = BaseURL;
  ex->url.append(path);
  auto target = parseURL(ex->url);
  if (!target) return Fail(std::move(target.error()));
  const std::string& url = ex->url;

  Fields fields;
  auto setHeader = [&](std::string_view name, std::string_view value) -> Result<void> {
    if (auto e = setField(fields, name, value)) return Fail(opt.method + " " + url + ": " + *e);
    return {};
  };
  const bool post = opt.method == "POST";
  std::string& head = ex->head;
  head.reserve(256 + opt.headLines.size());
  head.append(opt.method).append(" ").append(target->path).append(" HTTP/1.1\r\nHost: ").append(target->hostHeader);
  head.append("\r\nUser-Agent: kalvorn\r\n");
  if (!headers && opt.extraHeaders.empty()) {
    // Nothing can replace ours: written straight, as setHeader would.
    for (unsigned char c : Token)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return Fail(opt.method + " " + url + ": invalid header value for Authorization");
    if (post) head.append("Content-Type: application/json\r\n");
    head.append("Authorization: Bearer ").append(Token).append("\r\n");
  } else {
    if (post)
      if (auto r = setHeader("Content-Type", "application/json"); !r) return Fail(r.error());
    if (auto r = setHeader("Authorization", "Bearer " + Token); !r) return Fail(r.error());
    if (headers)
      for (const auto& [k, v] : *headers)
        if (auto r = setHeader(k, v); !r) return Fail(r.error());
    for (const auto& [k, v] : opt.extraHeaders)
      if (auto r = setHeader(k, v); !r) return Fail(r.error());
    for (const auto& [k, v] : fields) head.append(k).append(": ").append(v).append("\r\n");
  }
  if (!validHeadLines(opt.headLines)) return Fail(opt.method + " " + url + ": invalid header line");
  head.append(opt.headLines);
  if (post || !body.empty()) head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  head.append("\r\n");

  if (opt.dropBody && (opt.liveEventStreams || !opt.capture.empty()))
    return Fail(opt.method + " " + url + ": a dropped answer is neither relayed live nor searched for a header");
  if (Clock::now() >= ex->deadline) return Fail(opt.method + " " + url + ": deadline exceeded");

  int64_t maxBody = opt.maxBody > 0 ? opt.maxBody : MaxResponseBody > 0 ? MaxResponseBody : kDefaultMaxResponseBody;
  if (maxBody == INT64_MAX) maxBody = INT64_MAX - 1;
  ex->maxBody = maxBody;
  // What the answer's handling needs; the headers are in the head by now.
  ex->opt.method = opt.method;
  ex->opt.capture = opt.capture;
  ex->opt.limit = opt.limit;
  ex->opt.liveEventStreams = opt.liveEventStreams;
  ex->opt.silence = opt.silence;
  ex->opt.maxBody = opt.maxBody;
  ex->opt.dropBody = opt.dropBody;
  ex->body = body;
  ex->headLeft = ex->head;
  ex->bodyLeft = body;
  ex->sink = sink;
  ex->endpoint = target->endpoint;
  ex->client = HTTP ? HTTP : HttpClient::Default();
  HttpClient::Impl& hc = ex->client->impl();
  if (opt.dropBody) {
    ex->cap = kDropBufferSize;
    ex->buf = std::make_unique_for_overwrite<char[]>(ex->cap);
  } else {
    hc.takeBuffer(ex->buf, ex->cap);
  }
  if (!ex->buf) {
    ex->cap = kBufferSize;
    ex->buf = std::make_unique_for_overwrite<char[]>(ex->cap);
  }
  ex->newParser();

  ex->fd = hc.take(target->endpoint);
  if (ex->fd == net::kNoSocket) {
    net::Socket s = net::kNoSocket;
    if (int e = net::startConnect(&target->endpoint.addr, static_cast<int>(target->endpoint.len), &s))
      return Fail(ex->fail(net::sysError(e)));
    ex->fd = s;  // ready for writing once connected
  } else {
    // An idle connection takes the request at once.
    ex->reused = true;
    ex->stage = Exchange::Impl::Stage::Write;
    if (auto r = ex->advance(); !r) return Fail(std::move(r.error()));
  }
  return std::make_unique<Exchange>(std::move(ex));
}

namespace {

// Keeps the whole answer, for callers that want it in one piece.
struct Collect final : Sink {
  Response* out;
  explicit Collect(Response* r) : out(r) {}
  Result<void> OnHead(int status, std::string_view contentType, std::string_view captured) override {
    out->StatusCode = status;
    out->ContentType = std::string(contentType);
    out->Captured = std::string(captured);
    return {};
  }
  Result<void> OnBody(std::string_view bytes) override {
    out->Body.append(bytes);
    return {};
  }
};

}  // namespace

Result<Response> Client::Post(std::string_view path, std::string_view body, const Headers* headers,
                              std::chrono::nanoseconds limit) const {
  ExchangeOptions opt;
  opt.limit = limit;
  return Send(path, body, headers, opt);
}

Result<Response> Client::Send(std::string_view path, std::string_view body, const Headers* headers,
                              const ExchangeOptions& opt) const {
  Response res;
  Collect sink(&res);
  auto ex = Start(path, body, headers, opt, &sink);
  if (!ex) return Fail(std::move(ex.error()));
  for (Exchange::Want w = (*ex)->want(); w != Exchange::Want::Done;) {
    // A passed deadline is reported by Advance, in the words of the stage.
    int e = net::waitFor((*ex)->socket(), w == Exchange::Want::Read ? net::Wait::Read : net::Wait::Write,
                         (*ex)->deadline());
    if (e != 0 && e != net::kTimedOut) return Fail((*ex)->impl().fail(net::sysError(e)));
    auto r = (*ex)->Advance();
    if (!r) return Fail(std::move(r.error()));
    w = *r;
  }
  return res;
}

}  // namespace kalvorn::transport
