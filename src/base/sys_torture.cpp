// Fault injection for the torture build: KALVORN_TORTURE="N:ERRNO" makes the
// Nth call through the seam fail with that error number, and
// KALVORN_TORTURE_LOG names a file that gets one line per call, so a driver
// can learn which calls a path makes and then fail each in turn.
#include <cstdlib>
#include <cstring>

#include "base/sys.h"

namespace kalvorn::sys {
namespace {

struct Plan {
  long failAt = 0;
  int err = 0;
  int logFd = -1;
  long calls = 0;
};

Plan& plan() {
  static Plan p = [] {
    Plan q;
    if (const char* spec = std::getenv("KALVORN_TORTURE")) {
      char* end = nullptr;
      q.failAt = std::strtol(spec, &end, 10);
      if (end && *end == ':') q.err = static_cast<int>(std::strtol(end + 1, nullptr, 10));
    }
    if (const char* path = std::getenv("KALVORN_TORTURE_LOG")) {
      int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      // Well above 0-2, so the log never stands in for a standard stream.
      if (fd >= 0) {
        q.logFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 100);
        ::close(fd);
      }
    }
    return q;
  }();
  return p;
}

}  // namespace

bool injected(const char* call) noexcept {
  Plan& p = plan();
  ++p.calls;
  if (p.logFd >= 0) {
    char line[64];
    size_t n = std::strlen(call);
    if (n > sizeof line - 1) n = sizeof line - 1;
    std::memcpy(line, call, n);
    line[n] = '\n';
    (void)!::write(p.logFd, line, n + 1);
  }
  if (p.calls != p.failAt) return false;
  errno = p.err;
  return true;
}

}  // namespace kalvorn::sys
