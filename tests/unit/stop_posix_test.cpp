// Reads and writes that a stop request cuts short, and what a write still
// does once one came. Obey is never called: the test process goes on.
#include "mcpcmd/stop.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using namespace kalvorn::mcpcmd;
using namespace std::chrono_literals;
using Late = StopRequests::Late;

namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    for (int f : fd) close(f);
  }
  // Fills it to the brim, its write end left blocking; the bytes it took.
  size_t fill() {
    fcntl(fd[1], F_SETFL, O_NONBLOCK);
    std::string b(4096, 'x');
    size_t n = 0;
    for (ssize_t k; (k = write(fd[1], b.data(), b.size())) > 0;) n += static_cast<size_t>(k);
    fcntl(fd[1], F_SETFL, 0);
    return n;
  }
  size_t unread() const {
    int n = 0;
    return ioctl(fd[0], FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
  }
};

// Runs `act` on a thread of its own after `delay` unless cancelled first (by
// the destructor).
class Later {
 public:
  Later(std::chrono::milliseconds delay, std::function<void()> act)
      : thread_([this, delay, act = std::move(act)] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, delay, [this] { return cancelled_; })) act();
        }) {}
  ~Later() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::thread thread_;
};

// Reads n bytes, or what comes before the end.
void drain(int fd, size_t n) {
  std::string b(n, '\0');
  for (size_t got = 0; got < n;) {
    ssize_t k = read(fd, b.data() + got, n - got);
    if (k <= 0) return;
    got += static_cast<size_t>(k);
  }
}

// A request that ends a call jumps out of its handler and leaves the signal
// blocked, as Obey expects; the test process unblocks it to go on.
void unblock(int sig) {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, sig);
  pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
}

}  // namespace

// Should one of these wait after all, the rescue ends the wait after a long
// while, and the checks fail rather than hang.
TEST(StopRequests, ARequestThatCameFirstLetsNothingWait) {
  auto stop = StopRequests::Install();
  ASSERT_TRUE(stop);
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_TRUE(stop->Pending());

  Pipe in;
  {
    Later rescue(10s, [&] { (void)!write(in.fd[1], "x", 1); });
    char c;
    errno = 0;
    EXPECT_EQ(stop->Read(in.fd[0], &c, 1), -1);
    EXPECT_EQ(errno, EINTR);
  }

  // Nothing more for the client; the log gets what goes without a wait.
  Pipe out;
  int err = 0;
  EXPECT_FALSE(stop->WriteAll(out.fd[1], "line\n", &err, Late::Nothing));
  EXPECT_EQ(err, EINTR);
  EXPECT_EQ(out.unread(), 0u);
  EXPECT_TRUE(stop->WriteAll(out.fd[1], "log\n", nullptr, Late::WithoutWaiting));
  EXPECT_EQ(out.unread(), 4u);
  size_t held = out.fill() + 4;
  {
    Later rescue(10s, [&] { drain(out.fd[0], held + 4); });
    err = 0;
    EXPECT_FALSE(stop->WriteAll(out.fd[1], "log\n", &err, Late::WithoutWaiting));
    EXPECT_EQ(err, EINTR);
  }
}

// The request comes while the call waits (or, on a slow machine, just
// before it): either way the call ends.
TEST(StopRequests, ARequestEndsAReadOrAWriteThatWaits) {
  for (bool writing : {false, true}) {
    SCOPED_TRACE(writing ? "write to a full pipe" : "read of an empty pipe");
    auto stop = StopRequests::Install();
    ASSERT_TRUE(stop);
    Pipe p;
    const std::string big(size_t{128} * 1024, 'y');
    size_t held = writing ? p.fill() : 0;
    {
      pthread_t self = pthread_self();
      Later signal(50ms, [self] { pthread_kill(self, SIGINT); });
      Later rescue(10s, [&] {
        if (writing) drain(p.fd[0], held + big.size());
        else (void)!write(p.fd[1], "x", 1);
      });
      errno = 0;
      int err = 0;
      if (writing) {
        EXPECT_FALSE(stop->WriteAll(p.fd[1], big, &err, Late::Nothing));
      } else {
        char c;
        EXPECT_EQ(stop->Read(p.fd[0], &c, 1), -1);
        err = errno;
      }
      EXPECT_EQ(err, EINTR);
      EXPECT_TRUE(stop->Pending());
    }
    unblock(SIGINT);
  }
}
