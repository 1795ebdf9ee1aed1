#pragma once

#include <string>
#include <string_view>

namespace kalvorn {

// Double-quoted form of `s`: backslash escapes for quote and backslash,
// \a \b \f \n \r \t \v, \xNN for other control bytes, DEL and bytes that are
// not valid UTF-8, \uNNNN or \UNNNNNNNN for non-printable characters;
// printable characters (non-ASCII included) are copied.
std::string Quote(std::string_view s);

// Printable as the quoting above understands it: letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

}  // namespace kalvorn
