// The bridge between the eras, in front of a host whose answers are arbitrary.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  kalvorn::fuzz::Enforce("translation", in, kalvorn::fuzz::CheckTranslation(in));
  return 0;
}
