// Runtime file decoding against nlohmann's reading of the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  kalvorn::fuzz::Enforce("runtime_file", in, kalvorn::fuzz::CheckRuntimeFile(in));
  return 0;
}
