#include "transport/transport.h"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>

namespace kalvorn::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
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

struct Target {
  tcp::endpoint endpoint;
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
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return bad("host \"" + std::string(host) + "\" is not an IP address");
  Target t;
  t.endpoint = tcp::endpoint(addr, static_cast<unsigned short>(portNum));
  t.hostHeader = std::string(auth);
  std::string_view rest(url.data() + authEnd, url.size() - authEnd);
  if (!rest.empty() && rest.front() == '#') rest = {};
  t.path = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  if (rest.empty()) t.path = "/";
  for (unsigned char c : t.path)
    if (c <= 0x20 || c == 0x7f) return bad("invalid character in path");
  return t;
}

Error fromErrorCode(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return Error("deadline exceeded", ETIMEDOUT);
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return Error(SysReason(ec.value()), ec.value());
  return Error(ec.message());
}

}  // namespace

struct HttpClient::Impl {
  asio::io_context ioc{1};
  std::optional<beast::tcp_stream> stream;
  tcp::endpoint peer;
  beast::flat_buffer buffer;

  void drop() {
    if (stream) {
      boost::system::error_code ignored;
      (void)stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream->close();
    }
    stream.reset();
    buffer.clear();
  }

  // An idle keep-alive connection may have been closed by the host; a
  // non-blocking peek tells before we write a request into it.
  bool idleConnectionUsable() {
    char b;
    ssize_t n = ::recv(stream->socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  template <class Start>
  boost::system::error_code runOp(Start&& start) {
    boost::system::error_code ec;
    ioc.restart();
    start([&ec](boost::system::error_code e, auto&&...) { ec = e; });
    ioc.run();
    return ec;
  }

  // Errors name the method and address, then the cause.
  Result<Response> exchange(const std::string& url, const Target& t, http::request<http::string_body>& req,
                            Clock::time_point deadline, int64_t limit) {
    const std::string prefix = "POST " + url + ": ";
    if (stream && (peer != t.endpoint || !idleConnectionUsable())) drop();
    bool fresh = !stream;
    if (fresh) stream.emplace(ioc);
    // One deadline for connect, write and the whole read.
    stream->expires_at(deadline);

    if (fresh) {
      auto ec = runOp([&](auto h) { stream->async_connect(t.endpoint, h); });
      if (ec) {
        drop();
        return Fail(Error::Wrap(prefix + "connect: ", fromErrorCode(ec)));
      }
      peer = t.endpoint;
    }
    if (auto ec = runOp([&](auto h) { http::async_write(*stream, req, h); })) {
      drop();
      return Fail(Error::Wrap(prefix + "write: ", fromErrorCode(ec)));
    }

    std::optional<http::response_parser<http::string_body>> parser;
    boost::system::error_code ec;
    // Interim 1xx answers carry no body and precede the real one.
    for (;;) {
      parser.emplace();
      parser->header_limit(64 * 1024);
      parser->body_limit(static_cast<uint64_t>(limit));
      ec = runOp([&](auto h) { http::async_read_header(*stream, buffer, *parser, h); });
      if (ec) break;
      unsigned status = parser->get().result_int();
      if (status < 100 || status > 199 || status == 101) break;
    }
    if (!ec) ec = runOp([&](auto h) { http::async_read(*stream, buffer, *parser, h); });
    if (ec == http::error::body_limit) {
      drop();
      return Fail("response body exceeds " + std::to_string(limit) + " byte limit");
    }
    if (ec) {
      drop();
      return Fail(Error::Wrap(prefix + "read response: ", fromErrorCode(ec)));
    }
    auto& res = parser->get();
    Response out;
    out.StatusCode = static_cast<int>(res.result_int());
    if (auto it = res.find(http::field::content_type); it != res.end()) out.ContentType = std::string(it->value());
    out.Body = std::move(res.body());
    // Reuse only a cleanly finished exchange with nothing left over.
    if (res.keep_alive() && buffer.size() == 0) {
      stream->expires_never();
    } else {
      drop();
    }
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

  http::request<http::string_body> req{http::verb::post, target->path, 11};
  req.set(http::field::host, target->hostHeader);
  req.set(http::field::user_agent, "kalvorn");
  auto setHeader = [&](std::string_view name, std::string_view value) -> Result<void> {
    // Refuse what would split or smuggle a header line.
    for (unsigned char c : value)
      if (c == '\r' || c == '\n' || c == '\0')
        return Fail("POST " + url + ": invalid header value for " + std::string(name));
    std::string key = CanonicalHeaderKey(name);
    for (unsigned char c : key)
      if (!isTokenChar(c)) return Fail("POST " + url + ": invalid header name \"" + key + "\"");
    if (key.empty()) return Fail("POST " + url + ": empty header name");
    req.set(key, value);
    return {};
  };
  std::string auth = "Bearer " + Token;
  if (auto r = setHeader("Content-Type", "application/json"); !r) return Fail(r.error());
  if (auto r = setHeader("Authorization", auth); !r) return Fail(r.error());
  if (headers)
    for (const auto& [k, v] : *headers)
      if (auto r = setHeader(k, v); !r) return Fail(r.error());
  req.body() = std::string(body);
  req.content_length(body.size());

  if (Clock::now() >= deadline) return Fail("POST " + url + ": deadline exceeded");

  int64_t maxBody = MaxResponseBody <= 0 ? kDefaultMaxResponseBody : MaxResponseBody;
  if (maxBody == INT64_MAX) maxBody = INT64_MAX - 1;

  HttpClient& hc = HTTP ? *HTTP : *HttpClient::Default();
  return hc.impl().exchange(url, *target, req, deadline, maxBody);
}

}  // namespace kalvorn::transport
