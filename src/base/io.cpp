#include "base/io.h"

#include <cerrno>

#include "base/sys.h"

namespace kalvorn {

bool WaitReady(int fd, short events) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = sys::poll(&p, 1, -1);
    if (rc > 0) return true;  // errors and hang-ups show in the next call
    if (rc < 0 && errno != EINTR) return false;
  }
}

bool WriteAll(int fd, std::string_view s, int* err) {
  while (!s.empty()) {
    ssize_t n = sys::write(fd, s.data(), s.size());
    if (n < 0) {
      // A parent may hand us its own non-blocking pipe: full means not yet.
      if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitReady(fd, POLLOUT))) continue;
      if (err) *err = errno;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool EnsureStdio() {
  // One poll tells all three: a closed descriptor reports POLLNVAL.
  pollfd p[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  int rc;
  do {
    rc = sys::poll(p, 3, 0);
  } while (rc < 0 && errno == EINTR);
  for (int fd = 0; fd < 3; ++fd) {
    bool closed = rc >= 0 ? (p[fd].revents & POLLNVAL) != 0 : ::fcntl(fd, F_GETFD) < 0 && errno == EBADF;
    if (!closed) continue;
    // The lowest free number is this one, since the lower ones are open.
    int got;
    do {
      got = sys::open("/dev/null", O_RDWR);
    } while (got < 0 && errno == EINTR);
    if (got != fd) {
      if (got >= 0) sys::close(got);
      return false;
    }
  }
  return true;
}

}  // namespace kalvorn
