#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <io.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "mcpcmd/input.h"
#include "mcpcmd/wake_windows.h"

namespace kalvorn::mcpcmd {

namespace net = transport::net;

namespace {

constexpr size_t kChunk = size_t{64} * 1024;

}  // namespace

struct Input::Impl {
  int fd = 0;
  SOCKET wake[2] = {INVALID_SOCKET, INVALID_SOCKET};
  std::mutex mu;
  std::condition_variable cv;
  char chunk[kChunk];
  size_t off = 0, len = 0;
  bool eof = false, stop = false, wanted = true;
  int err = 0;

  // Reads one chunk at a time and waits until the loop has taken it, so no
  // more than a chunk is ever held ahead of the loop.
  void run() {
    for (;;) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return wanted || stop; });
        if (stop) return;
        wanted = false;
      }
      // The loop has taken all of chunk and waits for the next one.
      int n = ::_read(fd, chunk, static_cast<unsigned>(kChunk));
      int e = errno;
      {
        std::lock_guard lock(mu);
        if (n > 0) {
          off = 0;
          len = static_cast<size_t>(n);
        } else if (n == 0) {
          eof = true;
        } else {
          err = e;
        }
      }
      send(wake[1], "x", 1, 0);
      if (n <= 0) return;
    }
  }
};

Input::Input(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Input::~Input() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->cv.notify_one();
  // A thread blocked in a read cannot be called back; the process is ending
  // and takes it along, with the state it uses.
  (void)impl_.release();
}

// The reader thread's reads wait on no one's behalf: stop requests reach
// the loop through its own wait.
Result<std::unique_ptr<Input>> Input::Open(int fd, const StopRequests*) {
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  if (int e = net::startup(); e != 0 || (e = socketPair(impl->wake)) != 0)
    return Fail(Error::Wrap("stdin wake-up: ", net::sysError(e)));
  Impl* raw = impl.get();
  std::thread([raw] { raw->run(); }).detach();
  return std::unique_ptr<Input>(new Input(std::move(impl)));
}

net::Socket Input::Handle() const { return static_cast<net::Socket>(impl_->wake[0]); }

std::ptrdiff_t Input::Read(char* buf, size_t n, int* err) {
  char drain[64];
  while (recv(impl_->wake[0], drain, sizeof drain, 0) > 0) {
  }
  std::lock_guard lock(impl_->mu);
  Impl& s = *impl_;
  if (s.off < s.len) {
    size_t k = std::min(n, s.len - s.off);
    std::memcpy(buf, s.chunk + s.off, k);
    s.off += k;
    if (s.off == s.len) {
      s.wanted = true;
      s.cv.notify_one();
    } else {
      // The wake-up was drained but bytes are left: wake the next wait too.
      send(s.wake[1], "x", 1, 0);
    }
    return static_cast<std::ptrdiff_t>(k);
  }
  if (s.eof) return 0;
  if (s.err != 0) {
    *err = s.err;
    return -1;
  }
  *err = net::kWouldBlock;
  return -1;
}

// A pipe's write end tells neither whether its reader is there nor what it
// has read: the end of input and failed writes say it.
std::optional<net::Socket> ReaderWatch(int) { return std::nullopt; }
UnreadFn UnreadOf(int) { return nullptr; }

}  // namespace kalvorn::mcpcmd
