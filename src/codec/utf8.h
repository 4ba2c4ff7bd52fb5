#pragma once
// UTF-8 text: reading it one code point at a time, checking it, writing it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lks {

// The code point of the well-formed UTF-8 sequence at `at`, with `at` moved past it; nothing,
// and `at` left as it was, for a malformed one: a stray continuation byte, a truncated
// sequence, an overlong form, a surrogate or anything above U+10FFFF.
std::optional<std::uint32_t> decodeUtf8(std::string_view text, std::size_t& at);

// True for well-formed UTF-8 from end to end, as every JSON parser and Qt expect it.
bool isValidUtf8(std::string_view bytes);

// Appends the UTF-8 form of a code point up to U+10FFFF.
void appendUtf8(std::string& out, std::uint32_t cp);

} // namespace lks
