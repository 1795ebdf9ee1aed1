#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kalvorn::mcpcmd {

// The data of each event of an event-stream body, in stream order; empty when
// the content type is not text/event-stream or no event carries data.
std::vector<std::string> extractSSEData(std::string_view body, std::string_view contentType);

}  // namespace kalvorn::mcpcmd
