// The HTTP client reading arbitrary answer bytes from a loopback server.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  kalvorn::fuzz::Enforce("http_response", in, kalvorn::fuzz::CheckHttpResponse(in));
  return 0;
}
