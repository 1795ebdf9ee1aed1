// The hand-written matchers against std::regex, and hook argument parsing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  kalvorn::fuzz::Enforce("args_matchers", in, kalvorn::fuzz::CheckArgsMatchers(in));
  return 0;
}
