// The bridge serving a 2026-07-28 client in front of a 2025 host, both arbitrary.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  kalvorn::fuzz::Enforce("older", in, kalvorn::fuzz::CheckOlder(in));
  return 0;
}
