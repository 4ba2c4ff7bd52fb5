#pragma once
// A bzip2 writer for tests that makes the streams no encoder makes: codes 20 bits long, up to
// 32767 selectors, six tables, blocks of any bytes the first run-length step can leave (a block
// of 900 000 equal bytes, one that ends in four equal bytes with no count), bad checksums.

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/bz2_decoder.h"

namespace lks::test {

struct CraftedBlock {
    // The block as the Burrows-Wheeler step sees it: the output after the first run-length
    // step, undone by the decoder (four equal bytes and a count).
    std::string bytes;
    int tables = 2;
    // Code lengths rising from 1 to 12, the rest 20 bits long; else every code the same length.
    bool longCodes = false;
    // Selectors in all, when more than the symbols need (the others pick the first table).
    int selectors = 0;
    bool badCrc = false;
    bool randomised = false;
    // The checksum to store instead of the one of its bytes: a randomised block's output is
    // not its bytes.
    std::optional<std::uint32_t> crc;
    // When not empty, the Burrows-Wheeler column written as it stands (with origPtr), so that
    // its links may form several cycles, as no encoder writes them; its checksum is zero.
    std::string column;
    std::uint32_t origPtr = 0;
};

class BitWriter {
public:
    void put(std::uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            current_ = static_cast<std::uint8_t>((current_ << 1) | ((value >> i) & 1));
            if (++filled_ == 8) {
                out_.push_back(static_cast<char>(current_));
                filled_ = 0;
                current_ = 0;
            }
        }
    }
    std::string finish() {
        if (filled_ != 0) {
            put(0, 8 - filled_);
        }
        return out_;
    }

private:
    std::string out_;
    std::uint8_t current_ = 0;
    int filled_ = 0;
};

// What the decoder makes of a block's bytes: four equal bytes are followed by a count of more.
inline std::string undoFirstRunLength(const std::string& bytes) {
    std::string out;
    int run = 0;
    int prev = -1;
    for (const char c : bytes) {
        const int byte = static_cast<unsigned char>(c);
        if (run == 4) {
            out.append(static_cast<std::size_t>(byte), static_cast<char>(prev));
            run = 0;
            prev = -1;
            continue;
        }
        run = byte == prev ? run + 1 : 1;
        prev = byte;
        out.push_back(c);
    }
    return out;
}

// Sorted rotations by prefix doubling; returns the last column and the row of the original.
inline std::string rotationsLastColumn(const std::string& s, std::uint32_t& origPtr) {
    const std::size_t n = s.size();
    if (std::all_of(s.begin(), s.end(), [&](char c) { return c == s[0]; })) {
        origPtr = 0;
        return s;
    }
    std::vector<std::uint32_t> order(n);
    std::vector<std::uint32_t> rank(n);
    std::vector<std::uint32_t> next(n);
    std::iota(order.begin(), order.end(), 0u);
    for (std::size_t i = 0; i < n; ++i) {
        rank[i] = static_cast<unsigned char>(s[i]);
    }
    for (std::size_t k = 1;; k <<= 1) {
        auto key = [&](std::uint32_t i) { return std::pair(rank[i], rank[(i + k) % n]); };
        std::stable_sort(order.begin(), order.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
        next[order[0]] = 0;
        for (std::size_t i = 1; i < n; ++i) {
            next[order[i]] = next[order[i - 1]] + (key(order[i]) != key(order[i - 1]) ? 1 : 0);
        }
        rank.swap(next);
        if (rank[order[n - 1]] == n - 1 || k >= n) {
            break;
        }
    }
    std::string last(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        last[i] = s[(order[i] + n - 1) % n];
        if (order[i] == 0) {
            origPtr = static_cast<std::uint32_t>(i);
        }
    }
    return last;
}

inline std::uint32_t blockCrc(const std::string& output) {
    return ~bz2_detail::bz2Crc(0xffffffffu, reinterpret_cast<const unsigned char*>(output.data()),
                               output.size());
}

// Writes one block; returns its checksum as stored.
inline std::uint32_t writeBlock(BitWriter& w, const CraftedBlock& block) {
    const bool raw = !block.column.empty();
    const std::uint32_t crc = block.crc ? *block.crc
                              : raw     ? 0
                                        : blockCrc(undoFirstRunLength(block.bytes));
    const std::uint32_t stored = block.badCrc ? crc ^ 1 : crc;
    for (const int byte : {0x31, 0x41, 0x59, 0x26, 0x53, 0x59}) {
        w.put(static_cast<std::uint32_t>(byte), 8);
    }
    w.put(stored, 32);
    w.put(block.randomised ? 1 : 0, 1);
    std::uint32_t origPtr = block.origPtr;
    const std::string last = raw ? block.column : rotationsLastColumn(block.bytes, origPtr);
    w.put(origPtr, 24);

    std::array<bool, 256> used{};
    for (const char c : last) {
        used[static_cast<unsigned char>(c)] = true;
    }
    std::array<int, 256> seq{};
    int inUse = 0;
    std::uint32_t rows = 0;
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) {
            if (used[static_cast<std::size_t>(i * 16 + j)]) {
                rows |= 0x8000u >> i;
            }
        }
    }
    w.put(rows, 16);
    for (int i = 0; i < 16; ++i) {
        if ((rows & (0x8000u >> i)) == 0) {
            continue;
        }
        std::uint32_t row = 0;
        for (int j = 0; j < 16; ++j) {
            if (used[static_cast<std::size_t>(i * 16 + j)]) {
                row |= 0x8000u >> j;
                seq[static_cast<std::size_t>(i * 16 + j)] = inUse++;
            }
        }
        w.put(row, 16);
    }
    const int alphabet = inUse + 2;

    // Move-to-front and the runs of zeros as RUNA/RUNB digits.
    std::vector<int> symbols;
    std::vector<int> mtf(static_cast<std::size_t>(inUse));
    std::iota(mtf.begin(), mtf.end(), 0);
    std::uint32_t zeros = 0;
    auto flushZeros = [&] {
        while (zeros > 0) {
            if ((zeros & 1) != 0) {
                symbols.push_back(0);
                zeros = (zeros - 1) >> 1;
            } else {
                symbols.push_back(1);
                zeros = (zeros - 2) >> 1;
            }
        }
    };
    for (const char c : last) {
        const int s = seq[static_cast<unsigned char>(c)];
        const auto at = std::find(mtf.begin(), mtf.end(), s);
        const auto index = static_cast<int>(at - mtf.begin());
        std::rotate(mtf.begin(), at, at + 1);
        if (index == 0) {
            ++zeros;
            continue;
        }
        flushZeros();
        symbols.push_back(index + 1);
    }
    flushZeros();
    symbols.push_back(inUse + 1);

    // Code lengths, the same for every table, and the codes as the decoder assigns them.
    std::vector<int> lengths(static_cast<std::size_t>(alphabet));
    int fixed = 1;
    while ((1 << fixed) < alphabet) {
        ++fixed;
    }
    for (int s = 0; s < alphabet; ++s) {
        lengths[static_cast<std::size_t>(s)] = block.longCodes ? (s < 12 ? s + 1 : 20) : fixed;
    }
    std::vector<std::uint32_t> codes(static_cast<std::size_t>(alphabet));
    std::uint32_t code = 0;
    for (int length = 1; length <= 20; ++length) {
        for (int s = 0; s < alphabet; ++s) {
            if (lengths[static_cast<std::size_t>(s)] == length) {
                codes[static_cast<std::size_t>(s)] = code++;
            }
        }
        code <<= 1;
    }

    const auto groupsNeeded = static_cast<int>((symbols.size() + 49) / 50);
    const int selectorCount = std::max(groupsNeeded, block.selectors);
    if (selectorCount > 32767) {
        throw std::length_error("a block of more symbols than 32767 selectors cover");
    }
    w.put(static_cast<std::uint32_t>(block.tables), 3);
    w.put(static_cast<std::uint32_t>(selectorCount), 15);
    // Tables used in turn; in move-to-front order each is the last one moved to the front.
    std::vector<int> order(static_cast<std::size_t>(block.tables));
    std::iota(order.begin(), order.end(), 0);
    std::vector<int> selectors;
    for (int i = 0; i < selectorCount; ++i) {
        const int table = i < groupsNeeded ? i % block.tables : 0;
        selectors.push_back(table);
        const auto at = std::find(order.begin(), order.end(), table);
        const auto index = static_cast<int>(at - order.begin());
        std::rotate(order.begin(), at, at + 1);
        for (int k = 0; k < index; ++k) {
            w.put(1, 1);
        }
        w.put(0, 1);
    }
    for (int t = 0; t < block.tables; ++t) {
        int current = lengths[0];
        w.put(static_cast<std::uint32_t>(current), 5);
        for (int s = 0; s < alphabet; ++s) {
            while (current != lengths[static_cast<std::size_t>(s)]) {
                const bool up = current < lengths[static_cast<std::size_t>(s)];
                w.put(1, 1);
                w.put(up ? 0 : 1, 1);
                current += up ? 1 : -1;
            }
            w.put(0, 1);
        }
    }
    for (const int s : symbols) {
        w.put(codes[static_cast<std::size_t>(s)], lengths[static_cast<std::size_t>(s)]);
    }
    return stored;
}

// One stream of the given blocks.
inline std::string craftStream(const std::vector<CraftedBlock>& blocks, int level = 9,
                               bool badCombinedCrc = false) {
    BitWriter w;
    w.put('B', 8);
    w.put('Z', 8);
    w.put('h', 8);
    w.put(static_cast<std::uint32_t>('0' + level), 8);
    std::uint32_t combined = 0;
    for (const auto& block : blocks) {
        const std::uint32_t crc = writeBlock(w, block);
        combined = ((combined << 1) | (combined >> 31)) ^ crc;
    }
    for (const int byte : {0x17, 0x72, 0x45, 0x38, 0x50, 0x90}) {
        w.put(static_cast<std::uint32_t>(byte), 8);
    }
    w.put(badCombinedCrc ? combined ^ 0x80000000u : combined, 32);
    return w.finish();
}

} // namespace lks::test
