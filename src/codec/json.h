#pragma once
// JSON reading that keeps member order. Accepts UTF-8 (with or without a byte-order mark),
// and UTF-16 or UTF-32 text recognised from its first bytes as RFC 8259/4627 describe.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace lks {

using Json = nlohmann::ordered_json;

class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Arrays and objects nested deeper than this are refused.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Parses one JSON value with nothing but JSON white space around it.
// Throws JsonError for bytes in no accepted encoding, text that is not JSON, or a value
// nested deeper than kMaxJsonDepth.
Json parseJson(std::string_view bytes);
// The same for bytes whose not being JSON is an ordinary outcome (a server's reply, a saved
// file): the value, or why the bytes are not one.
Result<Json> tryParseJson(std::string_view bytes);

// Converts JSON text bytes in any accepted encoding into UTF-8 without a byte-order mark.
// Throws JsonError when the bytes are not valid text in the detected encoding.
std::string jsonTextToUtf8(std::string_view bytes);

} // namespace lks
