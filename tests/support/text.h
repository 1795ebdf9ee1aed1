// Text checks the tests share.
#pragma once

#include <cstddef>
#include <string>

namespace kalvorn::test {

inline bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Occurrences of `part` in `s`, overlapping ones included.
inline size_t count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

}  // namespace kalvorn::test
