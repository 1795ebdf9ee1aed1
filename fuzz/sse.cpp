// Event-stream extraction against a plain line splitter.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  kalvorn::fuzz::Enforce("sse", in, kalvorn::fuzz::CheckSSE(in));
  return 0;
}
