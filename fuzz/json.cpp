// Valid and Compact against a stripper and nlohmann::json.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  kalvorn::fuzz::Enforce("json", in, kalvorn::fuzz::CheckJson(in));
  return 0;
}
