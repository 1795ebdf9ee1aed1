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

// A schema `levels` objects deep, each property "p" of the one above, with
// `leaf` at the bottom.
inline std::string NestedSchema(int levels, const std::string& leaf) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += R"({"type":"object","properties":{"p":)";
  s += leaf;
  for (int i = 0; i < levels; ++i) s += "}}";
  return s;
}

}  // namespace kalvorn::test
