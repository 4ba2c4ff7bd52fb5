#pragma once
// A content hash as the manifest must give it, on its own so that the managed file and its
// fresh download both check it without using each other.

#include <algorithm>
#include <string_view>

namespace lks {

// 40 hexadecimal digits. Only such a value may reach a file name or a comparison.
inline bool isContentHash(std::string_view text) {
    return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

} // namespace lks
