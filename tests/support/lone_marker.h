#pragma once
// What a broken or hostile mirror may answer for a bzip2 copy: a stream header, one block
// marker and then random bytes, as long as it likes. It looks like the start of bzip2 data
// and never ends a block. The bytes at a position are always the same, so an answer of any
// length can be made piece by piece as it leaves.

#include <cstdint>
#include <string>

namespace lks::testing {

// "BZh9", the 48-bit block marker, then random bytes: the `size` bytes at `offset`.
inline std::string loneMarkerBytes(std::uint64_t offset, std::size_t size, std::uint64_t seed = 1) {
    static constexpr char kStart[] = "BZh9\x31\x41\x59\x26\x53\x59";
    constexpr std::uint64_t kStartSize = sizeof(kStart) - 1;
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint64_t at = offset + i;
        if (at < kStartSize) {
            bytes[i] = kStart[at];
            continue;
        }
        // splitmix64 of the position's word: random enough that no second marker turns up.
        std::uint64_t z = (at / 8) * 0x9e3779b97f4a7c15u + seed;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        z ^= z >> 31;
        bytes[i] = static_cast<char>(z >> (8 * (at % 8)));
    }
    return bytes;
}

} // namespace lks::testing
