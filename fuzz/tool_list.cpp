// A tools/list reply: annotations checked, broken tools left out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  kalvorn::fuzz::Enforce("tool_list", in, kalvorn::fuzz::CheckToolList(in));
  return 0;
}
