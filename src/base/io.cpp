#include "base/io.h"

#include <unistd.h>

#include <cerrno>

namespace kalvorn {

bool WriteAll(int fd, std::string_view s, int* err) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (err) *err = errno;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace kalvorn
