/*
 * Turns the first SIGTERM, SIGINT or SIGHUP into a byte on a pipe, so a loop waiting on
 * descriptors sees the request as readable input. Install fills the globals before it sets the
 * handlers, since a signal may come at once; the destructor restores the old handlers before it
 * closes the pipe. Signal number and write end are process-wide, so the code serves one live
 * instance at a time.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "mcpcmd/stop.h"

namespace kalvorn::mcpcmd {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
volatile sig_atomic_t gSignal = 0;
int gWake = -1;

void onSignal(int sig) {
  // The write may change errno under the code that was interrupted, so it is put back at the end.
  int saved = errno;
  // The first signal is the one Obey raises again; later ones only add a byte.
  if (gSignal == 0) gSignal = sig;
  char b = 1;
  (void)!write(gWake, &b, 1);
  errno = saved;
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

}  // namespace kalvorn::mcpcmd
