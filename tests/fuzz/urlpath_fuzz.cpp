// libFuzzer target for the encoders that put outside text into requests: a manifest's file
// names and patch names into mirror URLs (`encodeUrlPath`), and the login's fields into the
// form body (`formEncode`).
//
// URL paths: the encoding holds only what a path may hold as it stands (unreserved characters,
// the sub-delimiters, ":", "@" and "/") and "%" with two hexadecimal digits, and keeps every "/"
// of the name (and no other), so segments stay segments. For a
// name without a "%" followed by two hexadecimal digits, decoding the encoding gives the name
// back exactly. A name with such a sequence may keep it as it stands (it then already names
// its byte): decoding gives either the name itself or the name with those sequences decoded,
// so the property holds whether or not the encoder keeps an existing "%XX".
// Form fields: only unreserved characters, "+" and "%" with two upper-case hexadecimal digits,
// so no "&" or "=" can split a field, and decoding (with "+" as a space) gives the text back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace {

std::optional<int> hexValue(char c, bool upperOnly) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (!upperOnly && c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return std::nullopt;
}

bool isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-' || c == '~';
}

bool isEscapeAt(std::string_view text, std::size_t at, bool upperOnly) {
    return text[at] == '%' && at + 2 < text.size() && hexValue(text[at + 1], upperOnly) &&
           hexValue(text[at + 2], upperOnly);
}

bool hasEscape(std::string_view text) {
    for (std::size_t at = 0; at + 2 < text.size(); ++at) {
        if (isEscapeAt(text, at, false)) {
            return true;
        }
    }
    return false;
}

// Every "%XX" becomes its byte, and with `plusIsSpace` every "+" a space; the rest stays.
std::string decode(std::string_view text, bool plusIsSpace) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (at + 2 < text.size() && isEscapeAt(text, at, false)) {
            out += static_cast<char>(*hexValue(text[at + 1], false) * 16 +
                                     *hexValue(text[at + 2], false));
            at += 2;
        } else if (plusIsSpace && text[at] == '+') {
            out += ' ';
        } else {
            out += text[at];
        }
    }
    return out;
}

// Only unreserved characters, the characters of `extra`, and escapes (upper-case hex with
// `upperOnly`).
bool isWellFormed(std::string_view encoded, std::string_view extra, bool upperOnly) {
    for (std::size_t at = 0; at < encoded.size(); ++at) {
        if (encoded[at] == '%') {
            if (at + 2 >= encoded.size() || !isEscapeAt(encoded, at, upperOnly)) {
                return false;
            }
            at += 2;
        } else if (!isUnreserved(encoded[at]) &&
                   extra.find(encoded[at]) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// What an encoded path holds besides unreserved characters and escapes.
constexpr std::string_view kPathCharacters = "/";

std::size_t slashes(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        count += c == '/' ? 1 : 0;
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);

    const std::string path = lks::http::encodeUrlPath(name);
    if (!isWellFormed(path, kPathCharacters, false) || slashes(path) != slashes(name)) {
        std::abort();
    }
    const std::string back = decode(path, false);
    if (hasEscape(name) ? (back != name && back != decode(name, false)) : back != name) {
        std::abort();
    }

    const std::string field = lks::http::formEncode(name);
    if (!isWellFormed(field, "+", true) || decode(field, true) != name) {
        std::abort();
    }
    return 0;
}
