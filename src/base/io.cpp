#include "base/io.h"

#include <cerrno>

#include "base/sys.h"

namespace kalvorn {

bool WriteAll(int fd, std::string_view s, int* err) {
  while (!s.empty()) {
    auto n = sys::write(fd, s.data(), s.size());
    if (n < 0) {
      // A parent may hand us its own non-blocking pipe: full means not yet.
      if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitReady(fd, Ready::Write))) continue;
      if (err) *err = errno;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

#if defined(_WIN32)

bool WaitReady(int, Ready) { return false; }

bool EnsureStdio() {
  for (int fd = 0; fd < 3; ++fd) {
    // No handle behind it (-1), or a console-less process's placeholder (-2).
    if (::_get_osfhandle(fd) < 0) {
      int got = ::_open("NUL", _O_RDWR | _O_BINARY);
      if (got < 0) return false;
      if (got != fd) {
        int rc = ::_dup2(got, fd);
        ::_close(got);
        if (rc != 0) return false;
      }
    }
    // No CR LF translation and no Ctrl-Z end of input.
    if (::_setmode(fd, _O_BINARY) < 0) return false;
  }
  return true;
}

#else

bool WaitReady(int fd, Ready r) {
  for (;;) {
    pollfd p{fd, static_cast<short>(r == Ready::Read ? POLLIN : POLLOUT), 0};
    int rc = sys::poll(&p, 1, -1);
    if (rc > 0) return true;  // errors and hang-ups show in the next call
    if (rc < 0 && errno != EINTR) return false;
  }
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

#endif

}  // namespace kalvorn
