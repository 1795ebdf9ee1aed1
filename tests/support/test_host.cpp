#include "support/test_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <strings.h>

namespace kalvorn::test {

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return "";
}

int RecordedRequest::headerCount(std::string_view name) const {
  int n = 0;
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) ++n;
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

bool sendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

uint16_t UnusedLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free loopback port");
  close(fd);
  return ntohs(a.sin_port);
}

TestHost::TestHost(Handler handler, uint16_t port) : handler_(std::move(handler)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd_, 64) != 0)
    throw std::runtime_error(std::string("test host: bind: ") + strerror(errno));
  socklen_t len = sizeof a;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (pipe2(wakePipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestHost::~TestHost() {
  stopping_ = true;
  {
    std::lock_guard lk(mu_);
    for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  (void)!write(wakePipe_[1], "x", 1);
  acceptor_.join();
  for (auto& t : threads_) t.join();
  close(listenFd_);
  close(wakePipe_[0]);
  close(wakePipe_[1]);
}

std::vector<RecordedRequest> TestHost::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void TestHost::setHandler(Handler h) {
  std::lock_guard lk(mu_);
  handler_ = std::move(h);
}

void TestHost::closeIdleConnections() {
  std::lock_guard lk(mu_);
  for (int fd : idleFds_) shutdown(fd, SHUT_RDWR);
}

bool TestHost::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return !cv_.wait_for(lk, d, [this] { return stopping_.load(); });
}

void TestHost::acceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) break;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int index = ++connections_;
    std::lock_guard lk(mu_);
    openFds_.insert(fd);
    threads_.emplace_back([this, fd, index] { serve(fd, index); });
  }
}

void TestHost::serve(int fd, int index) {
  std::string buf;
  char tmp[65536];
  bool open = true;
  while (open && !stopping_) {
    {
      std::lock_guard lk(mu_);
      idleFds_.insert(fd);
    }
    // Read one request head.
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(fd, tmp, sizeof tmp, 0);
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
      ssize_t n = recv(fd, tmp, sizeof tmp, 0);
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
    if (reply.close) open = false;
  }
  std::lock_guard lk(mu_);
  idleFds_.erase(fd);
  openFds_.erase(fd);
  close(fd);
}

}  // namespace kalvorn::test
