// The hook's answer reader against the one that holds the answer, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  kalvorn::fuzz::Enforce("dropped_response", in, kalvorn::fuzz::CheckDroppedResponse(in));
  return 0;
}
