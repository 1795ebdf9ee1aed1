#include <fcntl.h>
#include <limits.h>
#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/sys.h"
#include "mcpcmd/stop.h"

namespace kalvorn::mcpcmd {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
volatile sig_atomic_t gSignal = 0;
int gWake = -1;
// Set while the bridge's thread (its only one) is inside a guarded read or
// write. A request that comes then jumps back out of it: one that came just
// before the call would otherwise sit unseen while the call waits, for input
// or for a client that does not read.
volatile sig_atomic_t gGuarded = 0;
sigjmp_buf gJump;

void onSignal(int sig) {
  int saved = errno;
  if (gSignal == 0) gSignal = sig;
  char b = 1;
  (void)!write(gWake, &b, 1);
  errno = saved;
  if (gGuarded != 0) {
    gGuarded = 0;
    // Out of read(2) or write(2) only, which may be left this way. With
    // the mask not saved the signal stays blocked after the jump, and Obey
    // unblocks it.
    siglongjmp(gJump, 1);
  }
}

// One call to a system call wrapper, left at once when a request comes;
// only trivially destructible frames lie between here and the system call.
template <class Call>
[[gnu::noinline]] std::ptrdiff_t guarded(Call call) {
  if (sigsetjmp(gJump, 0) != 0) {
    errno = EINTR;
    return -1;
  }
  gGuarded = 1;
  std::ptrdiff_t got = -1;
  if (gSignal == 0) got = call();
  else errno = EINTR;
  gGuarded = 0;
  return got;
}

bool fail(int* err, int e) {
  if (err) *err = e;
  return false;
}

// After a request: what fd takes now, in pieces small enough that a pipe
// or socket that reports room takes them without waiting.
bool writeWithoutWaiting(int fd, std::string_view s, int* err) {
  while (!s.empty()) {
    pollfd p{fd, POLLOUT, 0};
    if (sys::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return fail(err, EINTR);
    auto n = sys::write(fd, s.data(), std::min<size_t>(s.size(), PIPE_BUF));
    if (n < 0) return fail(err, errno == EAGAIN || errno == EWOULDBLOCK ? EINTR : errno);
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

struct StopRequests::Impl {
  int pipe[2] = {-1, -1};
  struct sigaction old[3] = {};
  bool caught[3] = {};
};

StopRequests::StopRequests(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<StopRequests> StopRequests::Install() {
  auto impl = std::make_unique<Impl>();
  if (::pipe(impl->pipe) != 0) return nullptr;
  for (int fd : impl->pipe) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // A full pipe then drops the byte instead of blocking inside the handler.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  gSignal = 0;
  gWake = impl->pipe[1];
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < 3; ++i) {
    if (sigaction(kSignals[i], nullptr, &impl->old[i]) != 0) continue;
    // A signal the parent chose to ignore (nohup) stays ignored.
    if (impl->old[i].sa_handler == SIG_IGN) continue;
    impl->caught[i] = sigaction(kSignals[i], &sa, nullptr) == 0;
  }
  return std::unique_ptr<StopRequests>(new StopRequests(std::move(impl)));
}

StopRequests::~StopRequests() {
  for (int i = 0; i < 3; ++i)
    if (impl_->caught[i]) sigaction(kSignals[i], &impl_->old[i], nullptr);
  gWake = -1;
  for (int fd : impl_->pipe) close(fd);
}

transport::net::Socket StopRequests::Handle() const { return impl_->pipe[0]; }

bool StopRequests::Pending() const { return gSignal != 0; }

void StopRequests::Obey() {
  int sig = gSignal;
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  // A blocked signal would only stay pending after raise.
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  (void)raise(sig);
  _exit(128 + sig);  // not reached: the default action ends the process
}

std::ptrdiff_t StopRequests::Read(int fd, void* buf, size_t n) const {
  return guarded([&] { return sys::read(fd, buf, n); });
}

bool StopRequests::WriteAll(int fd, std::string_view s, int* err, Late late) const {
  if (gSignal != 0) return late == Late::WithoutWaiting ? writeWithoutWaiting(fd, s, err) : fail(err, EINTR);
  while (!s.empty()) {
    auto n = guarded([&] { return sys::write(fd, s.data(), s.size()); });
    if (n >= 0) {
      s.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (gSignal != 0) return fail(err, EINTR);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(err, errno);
    // A non-blocking descriptor that is full: wait for room or a request.
    pollfd p[2] = {{fd, POLLOUT, 0}, {impl_->pipe[0], POLLIN, 0}};
    while (sys::poll(p, 2, -1) < 0) {
      if (errno != EINTR) return fail(err, errno);
    }
    if (gSignal != 0) return fail(err, EINTR);
  }
  return true;
}

}  // namespace kalvorn::mcpcmd
