#include "codec/bz2_decoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "codec/bz2_sequential.h"
#include "codec/huge_pages.h"

namespace lks::bz2_detail {
namespace {

// The checksum eight bytes at a time: table k holds a byte's remainder followed by k zeros.
constexpr auto kCrcTables = [] {
    std::array<std::array<std::uint32_t, 256>, 8> tables{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t crc = byte << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04c11db7u : crc << 1;
        }
        tables[0][byte] = crc;
    }
    for (std::size_t k = 1; k < 8; ++k) {
        for (std::size_t byte = 0; byte < 256; ++byte) {
            const std::uint32_t previous = tables[k - 1][byte];
            tables[k][byte] = (previous << 8) ^ tables[0][previous >> 24];
        }
    }
    return tables;
}();

constexpr int kMaxCodeLength = 20;
constexpr int kMaxGroups = 6;
constexpr int kGroupSize = 50;
constexpr int kMaxAlphabet = 258;
// Selectors past this many are read and checked, then dropped, as libbz2 does: no block of
// 900 000 symbols needs more.
constexpr int kMaxSelectorsKept = 18002;
// A run of RUNA/RUNB symbols this long means more than any block holds.
constexpr std::uint32_t kMaxRunWeight = 2u * 1024 * 1024;
// Codes up to this long are decoded by one table lookup; longer ones bit by bit.
constexpr int kLookupBits = 10;
// The bits a symbol can take, and one more a code that matches nothing reads before it fails.
constexpr int kSymbolBits = kMaxCodeLength + 1;

class BitReader {
public:
    BitReader(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

    // At least `bits` bits at hand; false when the data ends first.
    bool ensure(int bits) {
        if (live_ >= bits) {
            return true;
        }
        refill();
        return live_ >= bits;
    }
    // Tops the buffer up to at least 56 bits while the data lasts.
    void refill() {
        if (pos_ + 8 <= size_) {
            const int bytes = (63 - live_) >> 3;
            if (bytes == 0) {
                return;
            }
            std::uint64_t word = 0;
            for (int i = 0; i < 8; ++i) {
                word = (word << 8) | data_[pos_ + static_cast<std::size_t>(i)];
            }
            buffer_ = (buffer_ << (bytes * 8)) | (word >> (64 - bytes * 8));
            pos_ += static_cast<std::size_t>(bytes);
            live_ += bytes * 8;
            return;
        }
        while (live_ <= 56 && pos_ < size_) {
            buffer_ = (buffer_ << 8) | data_[pos_++];
            live_ += 8;
        }
    }
    int live() const { return live_; }
    std::uint32_t peek(int bits) const {
        return static_cast<std::uint32_t>((buffer_ >> (live_ - bits)) &
                                          ((std::uint64_t{1} << bits) - 1));
    }
    void skip(int bits) { live_ -= bits; }
    std::uint32_t take(int bits) {
        const std::uint32_t value = peek(bits);
        live_ -= bits;
        return value;
    }
    // Whole bytes used, the one holding the last bit read included.
    std::size_t bytesUsed() const { return pos_ - static_cast<std::size_t>(live_ / 8); }

private:
    const unsigned char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::uint64_t buffer_ = 0;
    int live_ = 0;
};

// One Huffman table as libbz2 reads it: codes assigned in order of length, then symbol, with
// no check that the lengths make a complete code; a code that runs past the last one is
// unreachable, and bits that match no code fail at the longest length.
struct HuffmanTable {
    int minLength = 0;
    std::array<std::int32_t, kMaxCodeLength + 2> limit{};
    std::array<std::int32_t, kMaxCodeLength + 2> offset{}; // code minus this is a perm index
    std::array<std::uint16_t, kMaxAlphabet> perm{};
    // Entry: symbol | length << 9, or 0 for a code longer than the lookup.
    std::array<std::uint16_t, 1u << kLookupBits> lookup{};

    void build(const std::uint8_t* lengths, int alphabet) {
        std::array<int, kMaxCodeLength + 2> count{};
        int maxLength = 0;
        minLength = kMaxCodeLength + 1;
        for (int s = 0; s < alphabet; ++s) {
            ++count[lengths[s]];
            minLength = std::min<int>(minLength, lengths[s]);
            maxLength = std::max<int>(maxLength, lengths[s]);
        }
        int at = 0;
        for (int length = minLength; length <= maxLength; ++length) {
            for (int s = 0; s < alphabet; ++s) {
                if (lengths[s] == length) {
                    perm[static_cast<std::size_t>(at++)] = static_cast<std::uint16_t>(s);
                }
            }
        }
        limit.fill(-1);
        lookup.fill(0);
        std::int32_t first = 0;
        int before = 0; // symbols with shorter codes
        for (int length = minLength; length <= maxLength; ++length) {
            const int n = count[static_cast<std::size_t>(length)];
            limit[static_cast<std::size_t>(length)] = first + n - 1;
            offset[static_cast<std::size_t>(length)] = first - before;
            if (length <= kLookupBits) {
                for (int k = 0; k < n && first + k < (1 << length); ++k) {
                    const auto entry = static_cast<std::uint16_t>(
                        perm[static_cast<std::size_t>(before + k)] | (length << 9));
                    const int shift = kLookupBits - length;
                    const auto from = static_cast<std::size_t>((first + k) << shift);
                    std::fill_n(lookup.begin() + static_cast<std::ptrdiff_t>(from), 1 << shift,
                                entry);
                }
            }
            before += n;
            first = (first + n) << 1;
        }
    }
};

struct BlockTables {
    std::array<HuffmanTable, kMaxGroups> tables;
    std::array<std::uint8_t, 32768> selectors{};
    // Per row of the block: the row of the next byte of the output, over the row's byte.
    std::unique_ptr<std::uint32_t[]> tt;
    // Per row: the row of the byte before (the inverse of tt's links).
    std::unique_ptr<std::uint32_t[]> back;
    // The block's bytes in output order, before the first run-length step is undone.
    std::unique_ptr<std::uint8_t[]> chain;
    // The arrays grow with the blocks met, so that small data costs little memory.
    std::size_t ttSize = 0;
    std::size_t orderSize = 0;

    // Room in tt for `size` entries, the first `kept` of them kept.
    std::uint32_t* growTt(std::size_t size, std::size_t kept, std::size_t blockMax) {
        if (ttSize < size) {
            const std::size_t grown = std::min(blockMax, std::max({size, ttSize * 2, kFirstSize}));
            std::unique_ptr<std::uint32_t[]> larger(new std::uint32_t[grown]);
            std::copy_n(tt.get(), kept, larger.get());
            tt = std::move(larger);
            ttSize = grown;
        }
        return tt.get();
    }
    void growOrder(std::size_t size) {
        if (orderSize < size) {
            back.reset(new std::uint32_t[size]);
            chain.reset(new std::uint8_t[size]);
            orderSize = size;
        }
    }

    static constexpr std::size_t kFirstSize = 64 * 1024;
};

class OutputWriter {
public:
    OutputWriter(std::string& out, std::size_t maxOutput) : out_(out), max_(maxOutput) {}

    char* cursor() { return cursor_; }
    // Room for `bytes` more at cursor(); false when they would pass the limit.
    bool makeRoom(char*& cursor, std::size_t bytes) {
        const std::size_t used = static_cast<std::size_t>(cursor - out_.data());
        if (bytes > max_ - used) {
            return false;
        }
        if (out_.size() - used < bytes) {
            std::size_t grown = std::max({out_.size() * 2, used + bytes, std::size_t{1} << 20});
            grown = std::min(grown, max_);
            std::string larger;
            reserveLarge(larger, grown);
            larger.assign(out_, 0, used);
            larger.resize(grown);
            out_.swap(larger);
            cursor = out_.data() + used;
        }
        return true;
    }
    char* end() { return out_.data() + out_.size(); }
    std::size_t room(const char* cursor) const { return max_ - offset(cursor); }
    std::size_t offset(const char* cursor) const {
        return static_cast<std::size_t>(cursor - out_.data());
    }
    const char* at(std::size_t offset) const { return out_.data() + offset; }
    void start(std::size_t initial) {
        initial = std::min(initial, max_);
        reserveLarge(out_, initial);
        out_.resize(initial);
        cursor_ = out_.data();
    }
    void finish(char* cursor) {
        out_.resize(static_cast<std::size_t>(cursor - out_.data()));
        if (out_.capacity() - out_.size() > out_.size() / 2 + (1u << 20)) {
            out_.shrink_to_fit();
        }
    }

private:
    std::string& out_;
    std::size_t max_;
    char* cursor_ = nullptr;
};

struct SymbolReader {
    BitReader& bits;
    const BlockTables& t;
    int selectorCount;
    int group = -1;
    int left = 0;
    const HuffmanTable* table = nullptr;

    Bz2Fault next(int& symbol) {
        if (left == 0) {
            ++group;
            if (group >= selectorCount) {
                return Bz2Fault::Corrupt;
            }
            left = kGroupSize;
            table = &t.tables[t.selectors[static_cast<std::size_t>(group)]];
        }
        --left;
        if (bits.live() < kSymbolBits) {
            bits.refill();
        }
        if (bits.live() >= kSymbolBits) {
            const std::uint16_t entry = table->lookup[bits.peek(kLookupBits)];
            if (entry != 0) {
                bits.skip(entry >> 9);
                symbol = entry & 511;
                return Bz2Fault::None;
            }
        }
        return slow(symbol);
    }

    // Bit by bit, as libbz2 reads: the data may end anywhere in a code.
    Bz2Fault slow(int& symbol) {
        int length = table->minLength;
        if (!bits.ensure(length)) {
            return Bz2Fault::Truncated;
        }
        std::int32_t code = static_cast<std::int32_t>(bits.take(length));
        for (;;) {
            if (length > kMaxCodeLength) {
                return Bz2Fault::Corrupt;
            }
            if (code <= table->limit[static_cast<std::size_t>(length)]) {
                break;
            }
            ++length;
            if (!bits.ensure(1)) {
                return Bz2Fault::Truncated;
            }
            code = (code << 1) | static_cast<std::int32_t>(bits.take(1));
        }
        symbol = table->perm[static_cast<std::size_t>(
            code - table->offset[static_cast<std::size_t>(length)])];
        return Bz2Fault::None;
    }
};

#define LKS_BZ2_BITS(var, n)                                                                       \
    do {                                                                                           \
        if (!bits.ensure(n)) {                                                                     \
            return Bz2Fault::Truncated;                                                            \
        }                                                                                          \
        (var) = bits.take(n);                                                                      \
    } while (false)

#define LKS_BZ2_CHECK(fault)                                                                       \
    do {                                                                                           \
        const Bz2Fault f_ = (fault);                                                               \
        if (f_ != Bz2Fault::None) {                                                                \
            return f_;                                                                             \
        }                                                                                          \
    } while (false)

// Reads one block's entropy-coded part up to its end-of-block symbol and leaves its
// Burrows-Wheeler column in t.tt (a byte in the low eight bits of each entry). Every check sits
// where libbz2 makes it, so that where data is both cut short and damaged, the same one shows.
Bz2Fault readBlock(BitReader& bits, int level, BlockTables& t, std::uint32_t& origPtr,
                   std::uint32_t& blockSize) {
    std::uint32_t value = 0;
    LKS_BZ2_BITS(value, 1);
    if (value != 0) {
        return Bz2Fault::Randomised;
    }
    LKS_BZ2_BITS(origPtr, 24);
    const auto blockMax = static_cast<std::uint32_t>(100000 * level);
    if (origPtr > 10 + blockMax) {
        return Bz2Fault::Corrupt;
    }

    std::uint32_t inUse16 = 0;
    LKS_BZ2_BITS(inUse16, 16);
    std::array<std::uint8_t, 256> seqToByte{};
    int inUse = 0;
    for (int i = 0; i < 16; ++i) {
        if ((inUse16 & (0x8000u >> i)) != 0) {
            std::uint32_t row = 0;
            LKS_BZ2_BITS(row, 16);
            for (int j = 0; j < 16; ++j) {
                if ((row & (0x8000u >> j)) != 0) {
                    seqToByte[static_cast<std::size_t>(inUse++)] =
                        static_cast<std::uint8_t>(i * 16 + j);
                }
            }
        }
    }
    if (inUse == 0) {
        return Bz2Fault::Corrupt;
    }
    const int alphabet = inUse + 2;

    std::uint32_t groups = 0;
    LKS_BZ2_BITS(groups, 3);
    if (groups < 2 || groups > kMaxGroups) {
        return Bz2Fault::Corrupt;
    }
    std::uint32_t selectorCount = 0;
    LKS_BZ2_BITS(selectorCount, 15);
    if (selectorCount < 1) {
        return Bz2Fault::Corrupt;
    }
    std::array<std::uint8_t, kMaxGroups> groupOrder{0, 1, 2, 3, 4, 5};
    for (std::uint32_t i = 0; i < selectorCount; ++i) {
        std::uint32_t j = 0;
        for (;;) {
            std::uint32_t bit = 0;
            LKS_BZ2_BITS(bit, 1);
            if (bit == 0) {
                break;
            }
            if (++j >= groups) {
                return Bz2Fault::Corrupt;
            }
        }
        if (i < kMaxSelectorsKept) {
            const std::uint8_t chosen = groupOrder[j];
            std::memmove(groupOrder.data() + 1, groupOrder.data(), j);
            groupOrder[0] = chosen;
            t.selectors[i] = chosen;
        }
    }
    const int selectorsKept =
        static_cast<int>(std::min<std::uint32_t>(selectorCount, kMaxSelectorsKept));

    for (std::uint32_t g = 0; g < groups; ++g) {
        std::array<std::uint8_t, kMaxAlphabet> lengths{};
        std::uint32_t start = 0;
        LKS_BZ2_BITS(start, 5);
        int length = static_cast<int>(start);
        for (int s = 0; s < alphabet; ++s) {
            for (;;) {
                if (length < 1 || length > kMaxCodeLength) {
                    return Bz2Fault::Corrupt;
                }
                std::uint32_t bit = 0;
                LKS_BZ2_BITS(bit, 1);
                if (bit == 0) {
                    break;
                }
                LKS_BZ2_BITS(bit, 1);
                length += bit == 0 ? 1 : -1;
            }
            lengths[static_cast<std::size_t>(s)] = static_cast<std::uint8_t>(length);
        }
        t.tables[g].build(lengths.data(), alphabet);
    }

    std::uint32_t* tt =
        t.growTt(std::min<std::size_t>(BlockTables::kFirstSize, blockMax), 0, blockMax);
    std::array<std::uint8_t, 256> mtf{};
    for (int i = 0; i < 256; ++i) {
        mtf[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    }
    std::array<std::uint32_t, 256> counts{};
    const int endOfBlock = inUse + 1;
    SymbolReader symbols{bits, t, selectorsKept};
    std::uint32_t n = 0;
    int symbol = 0;
    LKS_BZ2_CHECK(symbols.next(symbol));
    for (;;) {
        if (symbol == endOfBlock) {
            break;
        }
        if (symbol <= 1) {
            std::uint32_t run = 0;
            std::uint32_t weight = 1;
            do {
                if (weight >= kMaxRunWeight) {
                    return Bz2Fault::Corrupt;
                }
                run += weight << symbol;
                weight <<= 1;
                LKS_BZ2_CHECK(symbols.next(symbol));
            } while (symbol <= 1);
            const std::uint8_t byte = seqToByte[mtf[0]];
            if (run > blockMax - n) {
                return Bz2Fault::Corrupt;
            }
            counts[byte] += run;
            if (n + run > t.ttSize) {
                tt = t.growTt(n + run, n, blockMax);
            }
            std::fill_n(tt + n, run, byte);
            n += run;
            continue;
        }
        if (n >= blockMax) {
            return Bz2Fault::Corrupt;
        }
        const int index = symbol - 1;
        const std::uint8_t seq = mtf[static_cast<std::size_t>(index)];
        std::memmove(mtf.data() + 1, mtf.data(), static_cast<std::size_t>(index));
        mtf[0] = seq;
        const std::uint8_t byte = seqToByte[seq];
        ++counts[byte];
        if (n == t.ttSize) {
            tt = t.growTt(n + 1, n, blockMax);
        }
        tt[n++] = byte;
        LKS_BZ2_CHECK(symbols.next(symbol));
    }
    if (origPtr >= n) {
        return Bz2Fault::Corrupt;
    }

    std::array<std::uint32_t, 256> next{};
    std::uint32_t sum = 0;
    for (std::size_t b = 0; b < 256; ++b) {
        next[b] = sum;
        sum += counts[b];
    }
    t.growOrder(n);
    std::uint32_t* back = t.back.get();
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t row = next[tt[i] & 0xff]++;
        tt[row] |= i << 8;
        back[i] = row;
    }
    blockSize = n;
    return Bz2Fault::None;
}

// Puts the block's bytes in output order. Following the links is one dependent load per
// byte, bound by memory latency: the first half is followed forwards from origPtr's successor
// and the second backwards from origPtr's own byte, two chains in step. That equals libbz2's
// one forward walk when the walk of n links comes back to where it began, which holds for
// every block an encoder made; damaged data where it does not is walked forwards alone.
// Returns the row of the byte after the last (libbz2 reads it in one case, see writeBlock).
std::uint32_t orderBlock(const BlockTables& t, std::uint32_t origPtr, std::uint32_t n) {
    const std::uint32_t* tt = t.tt.get();
    const std::uint32_t* back = t.back.get();
    std::uint8_t* chain = t.chain.get();
    const std::uint32_t first = tt[origPtr] >> 8;
    const std::uint32_t ahead = (n + 1) / 2;
    const std::uint32_t behind = n - ahead;
    std::uint32_t forward = first;
    std::uint32_t lastForward = origPtr;
    std::uint32_t backward = origPtr;
    std::uint8_t* tail = chain + n;
    for (std::uint32_t k = 0; k < behind; ++k) {
        const std::uint32_t entry = tt[forward];
        const std::uint32_t before = back[backward];
        chain[k] = static_cast<std::uint8_t>(entry);
        *--tail = static_cast<std::uint8_t>(tt[backward]);
        lastForward = forward;
        forward = entry >> 8;
        backward = before;
    }
    if (ahead != behind) {
        const std::uint32_t entry = tt[forward];
        chain[ahead - 1] = static_cast<std::uint8_t>(entry);
        lastForward = forward;
        forward = entry >> 8;
    }
    if (backward == lastForward) {
        return first;
    }
    forward = first;
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t entry = tt[forward];
        chain[k] = static_cast<std::uint8_t>(entry);
        forward = entry >> 8;
    }
    return forward;
}

// Undoes the first run-length step into the output. libbz2 reads one byte past a block that
// ends in four equal bytes with no count, takes it as the count and then refuses the block;
// the same output is made here before the same refusal.
// The output the rest of a block makes, after an emission refused at the limit; `junk` tells
// whether it ends in four equal bytes with no count.
std::size_t restOfBlock(const std::uint8_t* chain, const std::uint8_t* chainEnd, int run, int prev,
                        std::uint8_t phantom, bool& junk) {
    std::size_t count = 0;
    while (chain != chainEnd) {
        const std::uint8_t byte = *chain++;
        if (run == 4) {
            count += byte;
            run = 0;
            prev = -1;
            continue;
        }
        if (byte == prev) {
            ++run;
        } else {
            prev = byte;
            run = 1;
        }
        ++count;
    }
    junk = run == 4;
    return junk ? count + phantom : count;
}

// Where a block's output passes the limit. libbz2 checks a block's end in the same step as its
// last byte: when the first byte past the limit is the block's last, the block's fault (the
// four bytes with no count, its checksum) shows instead of the limit, and with none, the
// decoder goes on to the next block before it stops (`blockChecked`).
struct LimitCheck {
    const std::uint8_t* chainEnd;
    std::uint8_t phantom;
    std::size_t blockStart;
    std::uint32_t stored;
    bool* blockChecked;
};

Bz2Fault pastLimit(const LimitCheck& check, OutputWriter& writer, const char* cursor,
                   const std::uint8_t* chain, int run, int prev, std::uint8_t value,
                   std::size_t count) {
    bool junk = false;
    const std::size_t rest = restOfBlock(chain, check.chainEnd, run, prev, check.phantom, junk);
    const std::size_t room = writer.room(cursor);
    if (count + rest != room + 1) {
        return Bz2Fault::BeyondLimit;
    }
    if (junk) {
        return Bz2Fault::Corrupt;
    }
    std::uint32_t crc =
        bz2Crc(0xffffffffu, reinterpret_cast<const unsigned char*>(writer.at(check.blockStart)),
               writer.offset(cursor) - check.blockStart);
    for (std::size_t i = 0; i < count; ++i) {
        crc = bz2Crc(crc, &value, 1);
    }
    if (~crc != check.stored) {
        return Bz2Fault::Corrupt;
    }
    *check.blockChecked = true;
    return Bz2Fault::BeyondLimit;
}

Bz2Fault writeBlock(const BlockTables& t, std::uint32_t origPtr, std::uint32_t blockSize,
                    OutputWriter& writer, char*& cursor, std::uint32_t stored, bool& blockChecked) {
    const std::uint32_t after = orderBlock(t, origPtr, blockSize);
    const LimitCheck check{t.chain.get() + blockSize, static_cast<std::uint8_t>(t.tt[after]),
                           writer.offset(cursor), stored, &blockChecked};
    const std::uint8_t* chain = t.chain.get();
    const std::uint8_t* const chainEnd = chain + blockSize;
    char* end = writer.end();
    int prev = -1;
    int run = 0;
    while (chain != chainEnd) {
        const std::uint8_t byte = *chain++;
        if (run == 4) {
            if (static_cast<std::size_t>(end - cursor) < byte) {
                if (!writer.makeRoom(cursor, byte)) {
                    return pastLimit(check, writer, cursor, chain, 0, -1,
                                     static_cast<std::uint8_t>(prev), byte);
                }
                end = writer.end();
            }
            std::memset(cursor, prev, byte);
            cursor += byte;
            run = 0;
            prev = -1;
            continue;
        }
        if (byte == prev) {
            ++run;
        } else {
            prev = byte;
            run = 1;
        }
        if (cursor == end) {
            if (!writer.makeRoom(cursor, 1)) {
                return pastLimit(check, writer, cursor, chain, run, prev, byte, 1);
            }
            end = writer.end();
        }
        *cursor++ = static_cast<char>(byte);
    }
    if (run == 4) {
        const auto count = static_cast<std::uint8_t>(t.tt[after]);
        if (static_cast<std::size_t>(end - cursor) < count && !writer.makeRoom(cursor, count)) {
            // The refusal comes either way: the limit's, or the block's with its last byte.
            return count == writer.room(cursor) + 1 ? Bz2Fault::Corrupt : Bz2Fault::BeyondLimit;
        }
        std::memset(cursor, prev, count);
        cursor += count;
        return Bz2Fault::Corrupt;
    }
    return Bz2Fault::None;
}

constexpr std::array<std::uint8_t, 6> kBlockMagic{0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
constexpr std::array<std::uint8_t, 6> kEndMagic{0x17, 0x72, 0x45, 0x38, 0x50, 0x90};

// After a block whose last byte passed the limit, libbz2 reads on in the same step: the next
// block's header and coded part, or the stream's end and its checksum. A fault there shows;
// anything else, the data running out included, leaves the limit's refusal.
Bz2Fault checkPastLimit(BitReader& bits, int level, BlockTables& t, std::uint32_t combined) {
    if (!bits.ensure(8)) {
        return Bz2Fault::BeyondLimit;
    }
    const std::uint32_t first = bits.take(8);
    const bool last = first == kEndMagic[0];
    if (!last && first != kBlockMagic[0]) {
        return Bz2Fault::Corrupt;
    }
    const auto& magic = last ? kEndMagic : kBlockMagic;
    for (std::size_t i = 1; i < magic.size(); ++i) {
        if (!bits.ensure(8)) {
            return Bz2Fault::BeyondLimit;
        }
        if (bits.take(8) != magic[i]) {
            return Bz2Fault::Corrupt;
        }
    }
    if (!bits.ensure(32)) {
        return Bz2Fault::BeyondLimit;
    }
    const std::uint32_t stored = bits.take(32);
    if (last) {
        return stored == combined ? Bz2Fault::BeyondLimit : Bz2Fault::Corrupt;
    }
    std::uint32_t origPtr = 0;
    std::uint32_t blockSize = 0;
    const Bz2Fault fault = readBlock(bits, level, t, origPtr, blockSize);
    return fault == Bz2Fault::None || fault == Bz2Fault::Truncated ? Bz2Fault::BeyondLimit : fault;
}

// One stream from the start of `bits`.
Bz2Fault decodeStream(BitReader& bits, BlockTables& t, OutputWriter& writer, char*& cursor) {
    constexpr std::array<std::uint8_t, 3> kHeader{'B', 'Z', 'h'};
    std::uint32_t byte = 0;
    for (const std::uint8_t expected : kHeader) {
        LKS_BZ2_BITS(byte, 8);
        if (byte != expected) {
            return Bz2Fault::NotBzip2;
        }
    }
    LKS_BZ2_BITS(byte, 8);
    if (byte < '1' || byte > '9') {
        return Bz2Fault::NotBzip2;
    }
    const int level = static_cast<int>(byte - '0');
    std::uint32_t combined = 0;
    for (;;) {
        LKS_BZ2_BITS(byte, 8);
        const bool last = byte == kEndMagic[0];
        if (!last && byte != kBlockMagic[0]) {
            return Bz2Fault::Corrupt;
        }
        const auto& magic = last ? kEndMagic : kBlockMagic;
        for (std::size_t i = 1; i < magic.size(); ++i) {
            LKS_BZ2_BITS(byte, 8);
            if (byte != magic[i]) {
                return Bz2Fault::Corrupt;
            }
        }
        std::uint32_t stored = 0;
        LKS_BZ2_BITS(stored, 32);
        if (last) {
            return stored == combined ? Bz2Fault::None : Bz2Fault::Corrupt;
        }
        std::uint32_t origPtr = 0;
        std::uint32_t blockSize = 0;
        LKS_BZ2_CHECK(readBlock(bits, level, t, origPtr, blockSize));
        const std::size_t blockStart = writer.offset(cursor);
        bool blockChecked = false;
        const Bz2Fault written =
            writeBlock(t, origPtr, blockSize, writer, cursor, stored, blockChecked);
        if (blockChecked) {
            combined = ((combined << 1) | (combined >> 31)) ^ stored;
            return checkPastLimit(bits, level, t, combined);
        }
        LKS_BZ2_CHECK(written);
        const std::uint32_t crc =
            ~bz2Crc(0xffffffffu, reinterpret_cast<const unsigned char*>(writer.at(blockStart)),
                    writer.offset(cursor) - blockStart);
        if (crc != stored) {
            return Bz2Fault::Corrupt;
        }
        combined = ((combined << 1) | (combined >> 31)) ^ crc;
    }
}

} // namespace

std::uint32_t bz2Crc(std::uint32_t crc, const unsigned char* data, std::size_t size) {
    const auto& tables = kCrcTables;
    while (size >= 8) {
        const std::uint32_t word =
            crc ^ (std::uint32_t{data[0]} << 24 | std::uint32_t{data[1]} << 16 |
                   std::uint32_t{data[2]} << 8 | std::uint32_t{data[3]});
        crc = tables[7][word >> 24] ^ tables[6][(word >> 16) & 0xff] ^
              tables[5][(word >> 8) & 0xff] ^ tables[4][word & 0xff] ^ tables[3][data[4]] ^
              tables[2][data[5]] ^ tables[1][data[6]] ^ tables[0][data[7]];
        data += 8;
        size -= 8;
    }
    while (size-- != 0) {
        crc = (crc << 8) ^ tables[0][(crc >> 24) ^ *data++];
    }
    return crc;
}

Bz2Fault decodeStreams(std::string_view compressed, std::size_t sizeHint, std::size_t maxOutput,
                       std::string& out, std::uint64_t& streamsDone) {
    streamsDone = 0;
    if (compressed.empty()) {
        out.clear();
        return Bz2Fault::Empty;
    }
    OutputWriter writer(out, maxOutput);
    writer.start(sizeHint != 0 ? sizeHint : compressed.size() * 4);
    char* cursor = writer.cursor();
    // Some 50 KiB of tables: on the heap, whatever stack the calling thread has.
    const auto tables = std::make_unique<BlockTables>();
    const auto* data = reinterpret_cast<const unsigned char*>(compressed.data());
    std::size_t at = 0;
    Bz2Fault fault = Bz2Fault::None;
    while (at < compressed.size()) {
        BitReader bits(data + at, compressed.size() - at);
        fault = decodeStream(bits, *tables, writer, cursor);
        if (fault != Bz2Fault::None) {
            break;
        }
        ++streamsDone;
        at += bits.bytesUsed();
    }
    writer.finish(cursor);
    return fault;
}

std::optional<std::string> tryDecompressOwn(std::string_view compressed, std::size_t maxOutput) {
    std::string out;
    std::uint64_t streamsDone = 0;
    const Bz2Fault fault = decodeStreams(compressed, 0, maxOutput, out, streamsDone);
    if (fault == Bz2Fault::Randomised) {
        std::string().swap(out);
        return tryDecompress(compressed, maxOutput);
    }
    if (fault != Bz2Fault::None) {
        return std::nullopt;
    }
    return out;
}

std::string faultTextOf(Bz2Fault fault, std::uint64_t streamsDone) {
    switch (fault) {
    case Bz2Fault::None:
        return {};
    case Bz2Fault::NotBzip2:
        return streamsDone == 0 ? "data is not bzip2 (no bzip2 stream header)"
                                : "data after the end of a bzip2 stream is not a bzip2 stream";
    case Bz2Fault::Corrupt:
        return "bzip2 data is corrupted (block or checksum error)";
    case Bz2Fault::Truncated:
        return "bzip2 data is truncated (a stream does not end)";
    case Bz2Fault::Empty:
        return "bzip2 data is empty";
    case Bz2Fault::BeyondLimit:
    case Bz2Fault::Randomised:
        break;
    }
    return "bzip2 decoder failed";
}

std::string decompressOwn(std::string_view compressed, std::size_t sizeHint,
                          std::size_t maxOutput) {
    std::string out;
    std::uint64_t streamsDone = 0;
    const Bz2Fault fault = decodeStreams(compressed, sizeHint, maxOutput, out, streamsDone);
    switch (fault) {
    case Bz2Fault::None:
        return out;
    case Bz2Fault::Randomised:
        std::string().swap(out);
        return decompressSequential(compressed, sizeHint, maxOutput);
    case Bz2Fault::BeyondLimit:
        throwOutputLimit(maxOutput);
    default:
        throw Bz2Error(faultTextOf(fault, streamsDone));
    }
}

} // namespace lks::bz2_detail
