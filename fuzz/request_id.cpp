// Request id extraction and the error reply built around it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  kalvorn::fuzz::Enforce("request_id", in, kalvorn::fuzz::CheckErrorReply(in));
  return 0;
}
