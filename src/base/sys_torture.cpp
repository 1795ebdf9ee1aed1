// Fault injection for the torture build. KALVORN_TORTURE="N:K" makes the Nth
// call through the seam fail with the Kth error that kind of call can really
// return (the table below); KALVORN_TORTURE_LOG names a file that gets one
// line per call, "name", or "name!errno" for the failed one. A driver learns
// from it how many calls a path makes and which one it failed.
// KALVORN_TORTURE_SIGNAL="N" sends the process SIGTERM just before its Nth
// call, as if a stop request came at that moment.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/sys.h"

namespace kalvorn::sys {
namespace {

struct Kind {
  std::string_view name;
  int errs[5];  // zero ends the list
};

// What each call can return on a real system, within what a path must
// survive: EINTR and EAGAIN are to be retried or waited out, the rest end
// the operation in its documented way.
constexpr Kind kKinds[] = {
    {"open", {EINTR, EMFILE, EACCES}},
    {"read", {EINTR, EAGAIN, EIO}},
    {"write", {EINTR, EAGAIN, EIO, ENOSPC, EPIPE}},
    {"poll", {EINTR, ENOMEM}},
    {"fstat", {EIO}},
    {"socket", {EMFILE, ENOBUFS}},
    {"connect", {EINTR, ECONNREFUSED, EADDRNOTAVAIL}},
    {"sendmsg", {EINTR, EAGAIN, ECONNRESET, EPIPE}},
    {"recv", {EINTR, EAGAIN, ECONNRESET}},
    {"close", {EINTR, EIO}},
};

struct Plan {
  long failAt = 0;
  long errIndex = 0;
  long signalAt = 0;
  int logFd = -1;
  long calls = 0;
};

Plan& plan() {
  static Plan p = [] {
    Plan q;
    if (const char* chosen = std::getenv("KALVORN_TORTURE")) {
      char* end = nullptr;
      q.failAt = std::strtol(chosen, &end, 10);
      if (end && *end == ':') q.errIndex = std::strtol(end + 1, nullptr, 10);
    }
    if (const char* at = std::getenv("KALVORN_TORTURE_SIGNAL")) q.signalAt = std::strtol(at, nullptr, 10);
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

int errorFor(std::string_view call, long index) {
  for (const auto& k : kKinds)
    if (k.name == call) return index >= 0 && index < 5 ? k.errs[index] : 0;
  return 0;
}

}  // namespace

bool injected(const char* call) noexcept {
  int saved = errno;
  Plan& p = plan();
  ++p.calls;
  int err = p.calls == p.failAt ? errorFor(call, p.errIndex) : 0;
  if (p.logFd >= 0) {
    char line[64];
    size_t n = std::strlen(call);
    if (n > 40) n = 40;
    std::memcpy(line, call, n);
    if (err != 0) {
      line[n++] = '!';
      int e = err, digits = 1;
      for (int t = e; t >= 10; t /= 10) ++digits;
      for (int i = digits - 1; i >= 0; --i, e /= 10) line[n + static_cast<size_t>(i)] = static_cast<char>('0' + e % 10);
      n += static_cast<size_t>(digits);
    }
    line[n++] = '\n';
    (void)!::write(p.logFd, line, n);
  }
  // The handler may jump out of here: nothing below needs to run then.
  if (p.calls == p.signalAt) (void)::raise(SIGTERM);
  errno = err != 0 ? err : saved;
  return err != 0;
}

}  // namespace kalvorn::sys
