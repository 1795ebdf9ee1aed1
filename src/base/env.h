// The process environment and identity, the same on every system: values come
// back as UTF-8 (Windows keeps them as UTF-16).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kalvorn {

// The variable's value; none when it is not set.
std::optional<std::string> Getenv(const char* name);

// The value, or empty text when it is not set.
inline std::string GetenvOrEmpty(const char* name) { return Getenv(name).value_or(std::string()); }

int64_t ProcessID();

}  // namespace kalvorn
