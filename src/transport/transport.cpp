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

#include "transport/net.h"

namespace kalvorn::transport {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes allowed in header names (RFC 9110 token characters).
bool isTokenChar(unsigned char c) {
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

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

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

// The only transfer coding we decode is a lone "chunked". Anything else
// ("gzip, chunked", "chunked, chunked") would hand on bytes that are not the
// body, so it is no usable answer.
bool onlyChunked(std::string_view te) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!te.empty() && blank(te.front())) te.remove_prefix(1);
  while (!te.empty() && blank(te.back())) te.remove_suffix(1);
  return equalFold(te, "chunked");
}

}  // namespace

// Blocking socket I/O, each wait bounded against the one deadline of the
// call: no event loop to set up, the fewest system calls per exchange.
struct HttpClient::Impl {
  net::Socket fd = net::kNoSocket;
  Endpoint peer;
  // Read buffer, kept between calls and never zero-filled: a fresh 64 KiB of
  // zeroes per call was most of a hook run's instructions.
  std::unique_ptr<char[]> buf;
  size_t cap = 0;
  // Callers may share a client across threads; they take turns on the one
  // connection. Uncontended in this program, which posts from one thread.
  std::mutex mu;

  ~Impl() { drop(); }

  void drop() {
    if (fd != net::kNoSocket) net::close(fd);
    fd = net::kNoSocket;
  }

  static Error waitError(int e) { return e == net::kTimedOut ? timeoutError() : net::sysError(e); }

  Result<void> connectTo(const Endpoint& ep, Clock::time_point deadline) {
    net::Socket s = net::kNoSocket;
    if (int e = net::startConnect(&ep.addr, static_cast<int>(ep.len), &s)) return Fail(net::sysError(e));
    if (int e = net::connected(s, deadline)) {
      net::close(s);
      return Fail(waitError(e));
    }
    fd = s;
    peer = ep;
    return {};
  }

  Result<void> sendAll(std::string_view head, std::string_view body, Clock::time_point deadline) {
    while (!head.empty() || !body.empty()) {
      // A peer that keeps taking a few bytes at a time must not stretch the limit.
      if (Clock::now() >= deadline) return Fail(timeoutError());
      int err = 0;
      std::ptrdiff_t n = net::send2(fd, head, body, &err);
      if (n < 0) return Fail(net::sysError(err));
      if (n == 0) {
        if (int e = net::waitFor(fd, net::Wait::Write, deadline)) return Fail(waitError(e));
        continue;
      }
      auto sent = static_cast<size_t>(n);
      size_t fromHead = std::min(sent, head.size());
      head.remove_prefix(fromHead);
      body.remove_prefix(sent - fromHead);
    }
    return {};
  }

  void grow() {
    auto bigger = std::make_unique_for_overwrite<char[]>(cap * 2);
    std::memcpy(bigger.get(), buf.get(), cap);
    buf = std::move(bigger);
    cap *= 2;
  }

  Result<Response> exchange(const std::string& url, const Target& t, std::string_view head, std::string_view body,
                            Clock::time_point deadline, int64_t limit) {
    const std::string prefix = "POST " + url + ": ";
    std::lock_guard lock(mu);
    if (fd != net::kNoSocket && (!(peer == t.endpoint) || !net::idleUsable(fd))) drop();
    if (fd == net::kNoSocket) {
      if (auto r = connectTo(t.endpoint, deadline); !r) return Fail(Error::Wrap(prefix + "connect: ", r.error()));
    }
    if (auto r = sendAll(head, body, deadline); !r) {
      drop();
      return Fail(Error::Wrap(prefix + "write: ", r.error()));
    }

    auto readFail = [&](Error e) {
      drop();
      return Fail(Error::Wrap(prefix + "read response: ", std::move(e)));
    };
    auto limitFail = [&] {
      drop();
      return Fail("response body exceeds " + std::to_string(limit) + " byte limit");
    };
    auto newParser = [&] {
      auto p = std::make_unique<http::response_parser<http::string_body>>();
      p->header_limit(64 * 1024);
      p->body_limit(static_cast<uint64_t>(limit));
      p->eager(false);  // stop after the head, so it is judged before the body is read
      return p;
    };
    auto parser = newParser();
    bool headChecked = false;
    bool startLineSeen = false;
    if (!buf) {
      cap = size_t{64} * 1024;
      buf = std::make_unique_for_overwrite<char[]>(cap);
    }
    size_t have = 0;  // unparsed bytes at the front of buf
    bool eof = false;
    bool ready = false;  // right after sending nothing is there yet: poll first
    // Until its head is complete the parser consumes nothing, so the status
    // line stays at the front of buf. Widely used clients accept one without
    // a reason phrase ("HTTP/1.1 200"); the parser wants the blank before it.
    auto mendStatusLine = [&] {
      const void* nl = std::memchr(buf.get(), '\n', have);
      if (!nl) return;
      startLineSeen = true;
      size_t len = static_cast<size_t>(static_cast<const char*>(nl) - buf.get());
      if (len > 0 && buf[len - 1] == '\r') --len;
      const char* b = buf.get();
      if (len != 12 || std::memcmp(b, "HTTP/", 5) != 0 || !isDigit(b[5]) || b[6] != '.' || !isDigit(b[7]) ||
          b[8] != ' ' || !isDigit(b[9]) || !isDigit(b[10]) || !isDigit(b[11]))
        return;
      if (have == cap) grow();
      std::memmove(buf.get() + 13, buf.get() + 12, have - 12);
      buf[12] = ' ';
      ++have;
    };
    for (;;) {
      // Feed what we have; the parser may leave a tail it needs more for.
      while (have > 0 && !parser->is_done()) {
        if (!startLineSeen) mendStatusLine();
        beast::error_code ec;
        size_t used = parser->put(boost::asio::buffer(buf.get(), have), ec);
        if (ec == http::error::body_limit) return limitFail();
        if (ec && ec != http::error::need_more) return readFail(Error(LowerFirst(ec.message())));
        // Even when it asks for more, the parser may have taken a prefix.
        std::memmove(buf.get(), buf.get() + used, have - used);
        have -= used;
        if (!headChecked && parser->is_header_done()) {
          headChecked = true;
          auto& h = parser->get();
          if (h.result_int() == 101) return readFail(Error("unexpected 101 switching protocols answer"));
          if (auto te = h.find(http::field::transfer_encoding); te != h.end() && !onlyChunked(te->value()))
            return readFail(Error("unsupported transfer coding \"" + std::string(te->value()) + "\""));
          parser->eager(true);
        }
        if (ec || used == 0) break;
      }
      if (parser->is_done()) {
        unsigned status = parser->get().result_int();
        // Interim 1xx answers carry no body and precede the real one.
        if (status >= 100 && status <= 199) {
          parser = newParser();
          headChecked = startLineSeen = false;
          continue;
        }
        break;
      }
      if (eof) {
        if (!parser->got_some()) return readFail(Error("connection closed before any answer"));
        beast::error_code ec;
        parser->put_eof(ec);
        if (ec) return readFail(Error(ec == http::error::partial_message
                                          ? "connection closed before the answer was complete"
                                          : LowerFirst(ec.message())));
        break;
      }
      // Checked on every pass, not only when a read would block: a peer that
      // never stops sending (endless interim heads, one-byte chunks) must not
      // outlast the limit.
      if (Clock::now() >= deadline) return readFail(timeoutError());
      if (!ready) {
        if (int e = net::waitFor(fd, net::Wait::Read, deadline)) return readFail(waitError(e));
        ready = true;
      }
      if (have == cap) grow();  // a long header line or chunk size
      int err = 0;
      std::ptrdiff_t n = net::recvSome(fd, buf.get() + have, cap - have, &err);
      if (n > 0) {
        have += static_cast<size_t>(n);
      } else if (n == 0) {
        eof = true;
      } else if (err == net::kWouldBlock) {
        ready = false;
      } else {
        return readFail(net::sysError(err));
      }
    }

    auto& res = parser->get();
    Response out;
    out.StatusCode = static_cast<int>(res.result_int());
    if (auto it = res.find(http::field::content_type); it != res.end()) out.ContentType = std::string(it->value());
    out.Body = std::move(res.body());
    // Reuse only a cleanly finished exchange with nothing left over.
    if (eof || have != 0 || !res.keep_alive()) drop();
    return out;
  }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;

std::shared_ptr<HttpClient> HttpClient::Default() {
  static std::shared_ptr<HttpClient> shared = std::make_shared<HttpClient>();
  return shared;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name)
    if (!isTokenChar(c)) return std::string(name);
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

Result<Response> Client::Post(const Context& ctx, std::string_view path, std::string_view body,
                              const Headers* headers, std::chrono::nanoseconds limit) const {
  Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  if (ctx.deadline && *ctx.deadline < deadline) deadline = *ctx.deadline;

  std::string url = BaseURL;
  url.append(path);
  auto target = parseURL(url);
  if (!target) return Fail(std::move(target.error()));

  // Header names are compared without case; setting one replaces it.
  std::vector<std::pair<std::string, std::string>> fields;
  auto setHeader = [&](std::string_view name, std::string_view value) -> Result<void> {
    // Refuse what would split or smuggle a header line, and every other
    // control character (tab aside), which no header value may carry.
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f)
        return Fail("POST " + url + ": invalid header value for " + std::string(name));
    std::string key = CanonicalHeaderKey(name);
    if (key.empty()) return Fail("POST " + url + ": empty header name");
    for (unsigned char c : key)
      if (!isTokenChar(c)) return Fail("POST " + url + ": invalid header name \"" + key + "\"");
    // These describe the message itself and are always ours.
    for (std::string_view own : {"Host", "Content-Length", "Transfer-Encoding", "Connection"})
      if (equalFold(key, own)) return {};
    for (auto& [k, v] : fields)
      if (equalFold(k, key)) {
        k = std::move(key);
        v = std::string(value);
        return {};
      }
    fields.emplace_back(std::move(key), std::string(value));
    return {};
  };
  if (auto r = setHeader("Content-Type", "application/json"); !r) return Fail(r.error());
  if (auto r = setHeader("Authorization", "Bearer " + Token); !r) return Fail(r.error());
  if (headers)
    for (const auto& [k, v] : *headers)
      if (auto r = setHeader(k, v); !r) return Fail(r.error());

  std::string head;
  head.reserve(256);
  head.append("POST ").append(target->path).append(" HTTP/1.1\r\nHost: ").append(target->hostHeader);
  head.append("\r\nUser-Agent: kalvorn\r\n");
  for (const auto& [k, v] : fields) head.append(k).append(": ").append(v).append("\r\n");
  head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");

  if (Clock::now() >= deadline) return Fail("POST " + url + ": deadline exceeded");

  int64_t maxBody = MaxResponseBody <= 0 ? kDefaultMaxResponseBody : MaxResponseBody;
  if (maxBody == INT64_MAX) maxBody = INT64_MAX - 1;

  HttpClient& hc = HTTP ? *HTTP : *HttpClient::Default();
  return hc.impl().exchange(url, *target, head, body, deadline, maxBody);
}

}  // namespace kalvorn::transport
