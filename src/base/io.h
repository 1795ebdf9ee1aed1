#pragma once

#include <string_view>

namespace kalvorn {

// Writes all of s, retrying after signals and waiting out a non-blocking
// descriptor that is full; on failure stores errno in *err (when given) and
// returns false.
bool WriteAll(int fd, std::string_view s, int* err = nullptr);

enum class Ready { Read, Write };
// Waits, without a time limit, until fd is ready; false with errno set when
// the wait itself fails (and always on Windows, whose standard streams never
// report "not yet").
bool WaitReady(int fd, Ready r);

// Makes descriptors 0, 1 and 2 safe to use: any that is not open is opened
// on the null device, so nothing opened later can take its place; on
// Windows they are also put in binary mode. False when that fails.
bool EnsureStdio();

}  // namespace kalvorn
