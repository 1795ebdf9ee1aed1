#include <sys/ioctl.h>

#include <cerrno>

#include "base/sys.h"
#include "mcpcmd/input.h"
#include "mcpcmd/stop.h"

#if defined(__linux__)
#include <linux/sockios.h>
#endif

namespace kalvorn::mcpcmd {

struct Input::Impl {
  int fd;
  const StopRequests* stop;
};

Input::Input(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Input::~Input() = default;

Result<std::unique_ptr<Input>> Input::Open(int fd, const StopRequests* stop) {
  return std::unique_ptr<Input>(new Input(std::make_unique<Impl>(Impl{fd, stop})));
}

transport::net::Socket Input::Handle() const { return impl_->fd; }

std::ptrdiff_t Input::Read(char* buf, size_t n, int* err) {
  // A read the loop makes at once, without a wait, may block: a stop
  // request must end it.
  auto got = impl_->stop ? impl_->stop->Read(impl_->fd, buf, n) : sys::read(impl_->fd, buf, n);
  if (got >= 0) return got;
  // An inherited non-blocking pipe, or a signal: wait and read again.
  *err = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? transport::net::kWouldBlock : errno;
  return -1;
}

std::optional<transport::net::Socket> ReaderWatch(int fd) { return fd; }

UnreadFn UnreadOf(int fd) {
  struct stat st {};
  if (sys::fstat(fd, &st) != 0) return nullptr;
  unsigned long request = 0;
  if (S_ISFIFO(st.st_mode)) request = FIONREAD;  // what the pipe holds
#if defined(SIOCOUTQ)
  else if (S_ISSOCK(st.st_mode)) request = SIOCOUTQ;  // what the peer has not taken
#endif
  else return nullptr;
  return [fd, request]() -> std::optional<size_t> {
    int n = 0;
    if (::ioctl(fd, request, &n) != 0 || n < 0) return std::nullopt;
    return static_cast<size_t>(n);
  };
}

}  // namespace kalvorn::mcpcmd
