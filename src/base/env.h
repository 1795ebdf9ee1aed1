// The process environment and identity, the same on every system: values come
// back as UTF-8 (Windows keeps them as UTF-16).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kalvorn {

// The variable's value; none when it is not set.
std::optional<std::string> Getenv(const char* name);

// The value, or empty text when it is not set.
inline std::string GetenvOrEmpty(const char* name) { return Getenv(name).value_or(std::string()); }

int64_t ProcessID();

#if defined(_WIN32)
// UTF-8 to and from the UTF-16 of Windows calls; bad sequences become U+FFFD.
std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view w);
#endif

}  // namespace kalvorn
