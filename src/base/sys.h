// The system calls of the main paths, behind one thin seam. A torture build
// (KALVORN_TORTURE) can make any one of them fail on purpose; every other
// build calls the system directly and pays nothing.
#pragma once

#include <cerrno>
#include <cstddef>

#if defined(_WIN32)

#include <fcntl.h>
#include <io.h>

#include <climits>

// Windows: the C runtime's descriptors, always in binary mode. Sockets have
// their own seam (transport/net.h); there is no torture build here.
namespace kalvorn::sys {

inline int open(const char* path, int flags, int mode = 0) { return ::_open(path, flags | _O_BINARY, mode); }
inline std::ptrdiff_t read(int fd, void* buf, size_t n) {
  return ::_read(fd, buf, static_cast<unsigned>(n > INT_MAX ? INT_MAX : n));
}
inline std::ptrdiff_t write(int fd, const void* buf, size_t n) {
  return ::_write(fd, buf, static_cast<unsigned>(n > INT_MAX ? INT_MAX : n));
}
inline int close(int fd) { return ::_close(fd); }

}  // namespace kalvorn::sys

#else

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kalvorn::sys {

#if defined(KALVORN_TORTURE)
// True when this call is the one chosen to fail; errno is then set.
bool injected(const char* call) noexcept;
#else
constexpr bool injected(const char*) noexcept { return false; }
#endif

inline int open(const char* path, int flags, mode_t mode = 0) {
  if (injected("open")) return -1;
  return ::open(path, flags, mode);
}
inline ssize_t read(int fd, void* buf, size_t n) {
  if (injected("read")) return -1;
  return ::read(fd, buf, n);
}
inline ssize_t write(int fd, const void* buf, size_t n) {
  if (injected("write")) return -1;
  return ::write(fd, buf, n);
}
inline int poll(pollfd* fds, nfds_t n, int timeoutMs) {
  if (injected("poll")) return -1;
  return ::poll(fds, n, timeoutMs);
}
inline int fstat(int fd, struct stat* st) {
  if (injected("fstat")) return -1;
  return ::fstat(fd, st);
}
inline int socket(int domain, int type, int protocol) {
  if (injected("socket")) return -1;
  return ::socket(domain, type, protocol);
}
inline int connect(int fd, const sockaddr* addr, socklen_t len) {
  if (injected("connect")) {
    if (errno != EINTR) return -1;
    // An interrupted connect goes on in the background: the attempt is made.
    int rc = ::connect(fd, addr, len);
    if (rc == 0 || errno == EINPROGRESS) errno = EINTR, rc = -1;
    return rc;
  }
  return ::connect(fd, addr, len);
}
inline ssize_t sendmsg(int fd, const msghdr* m, int flags) {
  if (injected("sendmsg")) return -1;
  return ::sendmsg(fd, m, flags);
}
inline ssize_t recv(int fd, void* buf, size_t n, int flags) {
  if (injected("recv")) return -1;
  return ::recv(fd, buf, n, flags);
}
// The descriptor is released whatever close reports, so a failed close is
// modelled as one that released it and then said so.
inline int close(int fd) {
  int rc = ::close(fd);
  if (injected("close")) return -1;
  return rc;
}

}  // namespace kalvorn::sys

#endif
