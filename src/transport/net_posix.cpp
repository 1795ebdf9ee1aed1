#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <vector>

#include "base/sys.h"
#include "transport/net.h"

namespace kalvorn::transport::net {

namespace {

// The socket, or -1 with *err set.
Socket openStream(int family, int* err) {
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
  // One call where the system allows it (Linux, the BSDs).
  int s = sys::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) {
    *err = errno;
    return -1;
  }
#else
  // macOS: the flags are set afterwards; no one else runs in this process.
  int s = sys::socket(family, SOCK_STREAM, 0);
  if (s < 0) {
    *err = errno;
    return -1;
  }
  (void)::fcntl(s, F_SETFD, FD_CLOEXEC);
  (void)::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
#endif
#if defined(SO_NOSIGPIPE)
  int on = 1;
  (void)::setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  int one = 1;
  (void)::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE covers it
#endif

}  // namespace

int startup() { return 0; }

int startConnect(const void* addr, int len, Socket* out) {
  const auto* sa = static_cast<const sockaddr*>(addr);
  int err = 0;
  Socket s = openStream(sa->sa_family, &err);
  if (s < 0) return err;
  if (sys::connect(s, sa, static_cast<socklen_t>(len)) != 0) {
    int e = errno;
    // An interrupted connect goes on in the background, like one in progress.
    if (e != EINPROGRESS && e != EINTR) {
      sys::close(s);
      return e;
    }
  }
  *out = s;
  return 0;
}

int waitFor(Socket s, Wait w, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return kTimedOut;
    pollfd p{s, static_cast<short>(w == Wait::Read ? POLLIN : POLLOUT), 0};
    int rc = sys::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (rc > 0) return 0;
    if (rc < 0 && errno != EINTR) return errno;
  }
}

int connectError(Socket s) {
  int e = 0;
  socklen_t len = sizeof e;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
  return e;
}

int pollMany(PollItem* items, size_t n, Clock::time_point deadline) {
  // Small and on the stack for the usual handful; the vector only for more.
  pollfd local[16];
  std::vector<pollfd> more;
  pollfd* p = local;
  if (n > std::size(local)) {
    more.resize(n);
    p = more.data();
  }
  for (size_t i = 0; i < n; ++i) {
    short events = items[i].w == Wait::Read ? POLLIN : items[i].w == Wait::Write ? POLLOUT : 0;
    p[i] = {items[i].s, events, 0};
    items[i].ready = false;
  }
  for (;;) {
    long long left = 1 << 30;
    if (deadline != Clock::time_point::max()) {
      left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return kTimedOut;
    }
    int rc = sys::poll(p, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (rc > 0) {
      for (size_t i = 0; i < n; ++i) items[i].ready = p[i].revents != 0;
      return 0;
    }
    if (rc < 0 && errno != EINTR) return errno;
  }
}

std::ptrdiff_t send2(Socket s, std::string_view a, std::string_view b, int* err) {
  iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  msghdr m{};
  m.msg_iov = a.empty() ? iov + 1 : iov;
  m.msg_iovlen = a.empty() ? 1 : 2;
  for (;;) {
    ssize_t n = sys::sendmsg(s, &m, kSendFlags);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    *err = errno;
    return -1;
  }
}

std::ptrdiff_t recvSome(Socket s, char* buf, size_t n, int* err) {
  for (;;) {
    ssize_t got = sys::recv(s, buf, n, 0);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    *err = errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : errno;
    return -1;
  }
}

bool idleUsable(Socket s) {
  char b;
  ssize_t n = sys::recv(s, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void close(Socket s) { sys::close(s); }

Error sysError(int err) { return Error(SysReason(err), err); }

}  // namespace kalvorn::transport::net
