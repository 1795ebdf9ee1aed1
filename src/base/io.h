#pragma once

#include <string_view>

namespace kalvorn {

// Writes all of s, retrying after signals and waiting out a non-blocking
// descriptor that is full; on failure stores errno in *err (when given) and
// returns false.
bool WriteAll(int fd, std::string_view s, int* err = nullptr);

// Waits until fd is ready for `events` (POLLIN, POLLOUT), without a time
// limit; false with errno set when the wait itself fails.
bool WaitReady(int fd, short events);

// Opens /dev/null on any of descriptors 0, 1 and 2 that is not open, so that
// nothing opened later can take their place; false when that fails.
bool EnsureStdio();

}  // namespace kalvorn
