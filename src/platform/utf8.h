#pragma once
// Whether bytes are well-formed UTF-8 text.

#include <string_view>

namespace lks {

// True for well-formed UTF-8: no stray continuation bytes, no truncated sequence, no overlong
// form, no surrogate and nothing above U+10FFFF, as every JSON parser and Qt expect.
bool isValidUtf8(std::string_view bytes);

} // namespace lks
