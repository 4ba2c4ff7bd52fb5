#pragma once
// A content hash as the manifest must give it, on its own so that the managed file and its
// fresh download both check it without using each other.

#include <algorithm>
#include <string>
#include <string_view>

namespace lks {

// 40 hexadecimal digits. Only such a value may reach a file name or a comparison.
inline bool isContentHash(std::string_view text) {
    return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// A content hash in the lower case that digests are written in. A manifest may give its
// hashes in upper case: compared as they stand, such a file would never match, be fetched
// from every mirror on every run and strike every one of them.
inline std::string lowerCaseHash(std::string text) {
    if (isContentHash(text)) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c; });
    }
    return text;
}

} // namespace lks
