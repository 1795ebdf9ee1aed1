#pragma once

#include <string>
#include <string_view>

namespace kalvorn {

inline constexpr std::string_view kVersion = "0.2.0";

// Empty stays empty, up to 8 bytes becomes "***", longer keeps 4+4 bytes.
std::string maskToken(std::string_view token);

// The diagnostics document, as indented JSON without the final line feed.
std::string debugRuntimeDocument();

// Prints the document; 0 once it reached stdout, 1 when it could not be written.
int debugRuntime();

}  // namespace kalvorn
