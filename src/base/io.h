#pragma once

#include <string_view>

namespace kalvorn {

// Writes all of s, retrying after signals; on failure stores errno in *err
// (when given) and returns false.
bool WriteAll(int fd, std::string_view s, int* err = nullptr);

}  // namespace kalvorn
