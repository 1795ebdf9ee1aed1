#include "support/test_host.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kalvorn::test {

namespace {

#if defined(_WIN32)
constexpr int kShutBoth = SD_BOTH;
constexpr int kSendFlags = 0;
void closeSock(std::intptr_t s) { closesocket(static_cast<SOCKET>(s)); }
// Winsock wants starting in every process that uses it.
const bool kWinsock = [] {
  WSADATA d;
  return WSAStartup(MAKEWORD(2, 2), &d) == 0;
}();
#else
constexpr int kShutBoth = SHUT_RDWR;
constexpr int kSendFlags = MSG_NOSIGNAL;
void closeSock(std::intptr_t s) { ::close(static_cast<int>(s)); }
#endif

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Sockets never leak into the children the tests start: a copy held there
// would keep a connection open after the host closed it.
#if defined(SOCK_CLOEXEC)
std::intptr_t loopbackSocket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
std::intptr_t acceptOne(std::intptr_t l) { return accept4(static_cast<int>(l), nullptr, nullptr, SOCK_CLOEXEC); }
#elif defined(_WIN32)
std::intptr_t loopbackSocket() {
  return static_cast<std::intptr_t>(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
}
std::intptr_t acceptOne(std::intptr_t l) {
  SOCKET s = accept(static_cast<SOCKET>(l), nullptr, nullptr);
  if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<std::intptr_t>(s);
}
#else
std::intptr_t loopbackSocket() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s >= 0) fcntl(s, F_SETFD, FD_CLOEXEC);
  return s;
}
std::intptr_t acceptOne(std::intptr_t l) {
  int s = accept(static_cast<int>(l), nullptr, nullptr);
  if (s >= 0) fcntl(s, F_SETFD, FD_CLOEXEC);
  return s;
}
#endif

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return v;
  return "";
}

int RecordedRequest::headerCount(std::string_view name) const {
  int n = 0;
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) ++n;
  return n;
}

namespace {
std::string head(int status, const std::string& contentType, const std::string& extra) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  if (!contentType.empty()) h += "Content-Type: " + contentType + "\r\n";
  return h + extra;
}
}  // namespace

Reply Answer(int status, const std::string& body, const std::string& contentType, const std::string& extraHeaders) {
  Reply r;
  r.then(head(status, contentType, extraHeaders) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body);
  return r;
}

Reply ChunkedAnswer(int status, const std::vector<std::string>& chunks, const std::string& contentType) {
  Reply r;
  r.then(head(status, contentType, "Transfer-Encoding: chunked\r\n") + "\r\n");
  char len[32];
  for (const auto& c : chunks) {
    snprintf(len, sizeof len, "%zx\r\n", c.size());
    r.then(len + c + "\r\n");
  }
  r.then("0\r\n\r\n");
  return r;
}

Reply CloseDelimitedAnswer(int status, const std::string& body, const std::string& contentType) {
  Reply r;
  r.then(head(status, contentType, "Connection: close\r\n") + "\r\n" + body);
  r.close = true;
  return r;
}

namespace {

bool sendAll(std::intptr_t fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    auto n = send(fd, bytes.data() + off, static_cast<int>(std::min<size_t>(bytes.size() - off, 1 << 20)), kSendFlags);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<RecordedRequest> WithoutProbe(std::vector<RecordedRequest> requests) {
  std::erase_if(requests, [](const RecordedRequest& r) {
    return r.header("Mcp-Method") == "server/discover" && r.body.find("\"kalvorn-discover-") != std::string::npos;
  });
  return requests;
}

uint16_t UnusedLoopbackPort() {
  auto fd = loopbackSocket();
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free loopback port");
  closeSock(fd);
  return ntohs(a.sin_port);
}

TestHost::TestHost(Handler handler, uint16_t port) : handler_(std::move(handler)) {
  listenFd_ = loopbackSocket();
#if !defined(_WIN32)
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  sockaddr_in a = loopback(port);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd_, 64) != 0)
    throw std::runtime_error(std::string("test host: bind: ") + strerror(errno));
  socklen_t len = sizeof a;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestHost::~TestHost() {
  stopping_ = true;
  {
    std::lock_guard lk(mu_);
    for (auto fd : openFds_) shutdown(fd, kShutBoth);
#if defined(_WIN32)
    // Under wine a shut-down socket does not wake its reader; closing does.
    for (auto fd : openFds_) closeSock(fd);
    openFds_.clear();
#endif
  }
  cv_.notify_all();
#if defined(_WIN32)
  closeSock(listenFd_);  // fails the blocked accept
  acceptor_.join();
#else
  // Wakes the blocked accept; the loop then sees that the host stops.
  auto wake = loopbackSocket();
  sockaddr_in a = loopback(port_);
  (void)connect(wake, reinterpret_cast<sockaddr*>(&a), sizeof a);
  acceptor_.join();
  closeSock(wake);
  closeSock(listenFd_);
#endif
  for (auto& t : threads_) t.join();
}

std::vector<RecordedRequest> TestHost::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void TestHost::setHandler(Handler h) {
  std::lock_guard lk(mu_);
  handler_ = std::move(h);
}

void TestHost::neverRead() {
  // Connections take the listening socket's buffer size as they arrive.
  int size = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  neverRead_ = true;
}

void TestHost::closeIdleConnections() {
  std::lock_guard lk(mu_);
  for (auto fd : idleFds_) shutdown(fd, kShutBoth);
}

bool TestHost::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return !cv_.wait_for(lk, d, [this] { return stopping_.load(); });
}

void TestHost::acceptLoop() {
  while (!stopping_) {
    Sock fd = acceptOne(listenFd_);
    if (fd < 0) continue;
    if (stopping_) {
      closeSock(fd);
      break;
    }
    int index = ++connections_;
    std::lock_guard lk(mu_);
    openFds_.insert(fd);
    threads_.emplace_back([this, fd, index] { serve(fd, index); });
  }
}

long TestHost::receive(Sock fd, char* buf, size_t n) {
#if defined(_WIN32)
  // Wine's shutdown() does not wake a blocked recv, so the wait is cut into
  // slices and the host looks between them whether it is stopping.
  for (;;) {
    int got = recv(static_cast<SOCKET>(fd), buf, static_cast<int>(n), 0);
    if (got >= 0 || stopping_) return got;
    int e = WSAGetLastError();
    if (e != WSAETIMEDOUT && e != WSAEWOULDBLOCK) return got;
  }
#else
  return static_cast<long>(recv(static_cast<int>(fd), buf, n, 0));
#endif
}

void TestHost::serve(Sock fd, int index) {
#if defined(_WIN32)
  DWORD slice = 100;
  setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&slice), sizeof slice);
#endif
  std::string buf;
  char tmp[65536];
  bool open = true;
  if (neverRead_) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return stopping_.load(); });
    open = false;
  }
  while (open && !stopping_) {
    {
      std::lock_guard lk(mu_);
      idleFds_.insert(fd);
    }
    // Read one request head.
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      auto n = receive(fd, tmp, sizeof tmp);
      if (n <= 0) {
        open = false;
        break;
      }
      buf.append(tmp, static_cast<size_t>(n));
      std::lock_guard lk(mu_);
      idleFds_.erase(fd);
    }
    {
      std::lock_guard lk(mu_);
      idleFds_.erase(fd);
    }
    if (!open) break;
    RecordedRequest req;
    req.connection = index;
    std::string headText = buf.substr(0, headEnd);
    buf.erase(0, headEnd + 4);
    size_t lineEnd = headText.find("\r\n");
    std::string requestLine = headText.substr(0, lineEnd);
    size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
    req.method = requestLine.substr(0, sp1);
    req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd == std::string::npos ? headText.size() : lineEnd + 2;
    while (pos < headText.size()) {
      size_t e = headText.find("\r\n", pos);
      if (e == std::string::npos) e = headText.size();
      std::string line = headText.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(line.substr(0, colon), value);
      pos = e + 2;
    }
    size_t want = 0;
    if (auto cl = req.header("Content-Length"); !cl.empty()) want = std::stoul(cl);
    while (buf.size() < want) {
      auto n = receive(fd, tmp, sizeof tmp);
      if (n <= 0) {
        open = false;
        break;
      }
      buf.append(tmp, static_cast<size_t>(n));
    }
    if (!open) break;
    req.body = buf.substr(0, want);
    buf.erase(0, want);

    Handler h;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      h = handler_;
    }
    Reply reply = h(req);
    if (reply.hang) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return stopping_.load(); });
      break;
    }
    {
      // Idle from the client's point of view as soon as it can have the
      // whole answer, so closeIdleConnections() never misses this one.
      std::lock_guard lk(mu_);
      idleFds_.insert(fd);
    }
    for (const auto& [delay, bytes] : reply.pieces) {
      if (delay.count() > 0 && !sleepFor(delay)) {
        open = false;
        break;
      }
      if (!sendAll(fd, bytes)) {
        open = false;
        break;
      }
    }
    while (open && !reply.repeat.empty()) {
      if (stopping_ || (reply.repeatGap.count() > 0 && !sleepFor(reply.repeatGap))) open = false;
      else open = sendAll(fd, reply.repeat);
    }
    if (reply.reset) {
      // A zero linger makes the close a reset.
      linger l{1, 0};
#if defined(_WIN32)
      setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
#else
      setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_LINGER, &l, sizeof l);
#endif
    }
    if (reply.close || reply.reset) open = false;
  }
  std::lock_guard lk(mu_);
  idleFds_.erase(fd);
  if (openFds_.erase(fd) > 0) closeSock(fd);  // else the stopping host closed it
}

}  // namespace kalvorn::test
