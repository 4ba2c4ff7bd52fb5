#pragma once
// Pieces of the BSDIFF40 layout shared by the applier and the maker.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lks::bsdiff_format {

inline constexpr std::string_view kMagic = "BSDIFF40";
inline constexpr std::size_t kHeaderSize = 32;
inline constexpr std::size_t kTripleSize = 24;

// Eight bytes, little-endian magnitude, sign in the top bit of the last byte.
inline std::int64_t readOffset(const char* p) {
    std::uint64_t magnitude = 0;
    for (int i = 7; i >= 0; --i) {
        magnitude = (magnitude << 8) | static_cast<unsigned char>(p[i]);
    }
    const bool negative = (magnitude >> 63) != 0;
    magnitude &= ~(std::uint64_t{1} << 63);
    const auto value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
}

inline void writeOffset(std::int64_t value, char* p) {
    const bool negative = value < 0;
    // The magnitude of INT64_MIN does not fit in 63 bits; no length or offset here reaches it.
    std::uint64_t magnitude =
        negative ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : std::uint64_t(value);
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<char>(magnitude & 0xff);
        magnitude >>= 8;
    }
    if (negative) {
        p[7] = static_cast<char>(static_cast<unsigned char>(p[7]) | 0x80);
    }
}

} // namespace lks::bsdiff_format
