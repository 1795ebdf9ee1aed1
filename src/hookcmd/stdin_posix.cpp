#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/sys.h"
#include "hookcmd/hook.h"

namespace kalvorn::hookcmd {

using Clock = std::chrono::steady_clock;

// poll() with a deadline does what a reader thread beside a timer would,
// without a thread: a writer that keeps the stream open costs exactly the wait.
std::string readStdin(int fd, std::chrono::milliseconds wait) {
  struct stat st;
  if (sys::fstat(fd, &st) != 0 || S_ISCHR(st.st_mode)) return "";
  auto deadline = Clock::now() + wait;
  std::string data;
  while (data.size() < kMaxPayload) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    int rc = sys::poll(&p, 1, static_cast<int>(left));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    if (rc == 0) return "";
    // Straight into the payload's own room, never zero-filled, from a page
    // on and doubling as it fills: a small payload stays in a page or two,
    // where a buffer on the stack costs a page fault for each page its
    // probes touch.
    const size_t have = data.size();
    size_t room = data.capacity() - have;
    if (room < 1024) room = std::max(data.capacity(), size_t{4096});
    const size_t want = std::min(kMaxPayload - have, room);
    ssize_t n = -1;
    data.resize_and_overwrite(have + want, [&](char* dst, size_t) {
      n = sys::read(fd, dst + have, want);
      return have + (n > 0 ? static_cast<size_t>(n) : 0);
    });
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return "";
    }
    if (n == 0) return data;
  }
  return data;  // the limit is not an error: the first 1 MiB is the payload
}

}  // namespace kalvorn::hookcmd
