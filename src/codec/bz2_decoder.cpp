#include "codec/bz2_decoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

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

    // The next piece of the data; the bits at hand from the last one stay.
    void supply(const unsigned char* data, std::size_t size) {
        earlier_ += pos_;
        data_ = data;
        size_ = size;
        pos_ = 0;
    }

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
    // Over all the pieces supplied.
    std::uint64_t totalBytesUsed() const { return earlier_ + bytesUsed(); }
    std::uint64_t totalBitsRead() const {
        return (earlier_ + pos_) * 8 - static_cast<std::uint64_t>(live_);
    }
    // Drops the rest of the byte being read: streams start at a byte.
    void skipToByte() { live_ -= live_ % 8; }
    // The bits at hand, not yet read, and the bytes of the piece not yet at hand.
    std::uint64_t bitsAtHand() const {
        return live_ == 0 ? 0 : buffer_ & (~std::uint64_t{0} >> (64 - live_));
    }
    std::string_view unreadBytes() const {
        return {reinterpret_cast<const char*>(data_) + pos_, size_ - pos_};
    }

private:
    const unsigned char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::uint64_t earlier_ = 0; // bytes of the pieces before this one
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

    // Bit by bit, as libbz2 reads: the data may end anywhere in a code. Nothing is taken when
    // the data ends first, so that the symbol is read whole once more data arrives.
    Bz2Fault slow(int& symbol) {
        for (int length = table->minLength; length <= kMaxCodeLength; ++length) {
            if (!bits.ensure(length)) {
                ++left;
                return Bz2Fault::Truncated;
            }
            const auto code = static_cast<std::int32_t>(bits.peek(length));
            if (code <= table->limit[static_cast<std::size_t>(length)]) {
                bits.skip(length);
                symbol = table->perm[static_cast<std::size_t>(
                    code - table->offset[static_cast<std::size_t>(length)])];
                return Bz2Fault::None;
            }
        }
        // libbz2 reads one bit past the longest code before it gives up.
        if (!bits.ensure(kMaxCodeLength + 1)) {
            ++left;
            return Bz2Fault::Truncated;
        }
        return Bz2Fault::Corrupt;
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
// When the bits run out it returns Truncated having taken only whole fields, and resume() goes
// on from there once more bits arrive: data that arrives in pieces is read once, however small
// the pieces.
class BlockParser {
public:
    // A new block of a stream of `level`. Blocks in the randomised form stop the parse at their
    // flag, unless `readRandomised` (the caller decodes those elsewhere, but needs their end).
    void start(int level, bool readRandomised) {
        *this = BlockParser();
        blockMax_ = static_cast<std::uint32_t>(100000 * level);
        readRandomised_ = readRandomised;
    }

    Bz2Fault resume(BitReader& bits, BlockTables& t) {
        switch (step_) {
        case Step::Flags:
            LKS_BZ2_CHECK(readFlags(bits));
            step_ = Step::ByteMap;
            [[fallthrough]];
        case Step::ByteMap:
            LKS_BZ2_CHECK(readByteMap(bits));
            step_ = Step::Selectors;
            [[fallthrough]];
        case Step::Selectors:
            LKS_BZ2_CHECK(readSelectors(bits, t));
            step_ = Step::Lengths;
            [[fallthrough]];
        case Step::Lengths:
            LKS_BZ2_CHECK(readLengths(bits, t));
            t.growTt(std::min<std::size_t>(BlockTables::kFirstSize, blockMax_), 0, blockMax_);
            step_ = Step::Symbols;
            [[fallthrough]];
        case Step::Symbols:
            LKS_BZ2_CHECK(readSymbols(bits, t));
            LKS_BZ2_CHECK(linkRows(t));
            step_ = Step::Done;
            [[fallthrough]];
        case Step::Done:
            break;
        }
        return Bz2Fault::None;
    }

    bool randomised() const { return randomised_; }
    std::uint32_t origPtr() const { return origPtr_; }
    std::uint32_t blockSize() const { return n_; }

private:
    enum class Step : std::uint8_t { Flags, ByteMap, Selectors, Lengths, Symbols, Done };

    // Reads `count` bits into `var` as one field, or leaves them for the next call.
    static bool field(BitReader& bits, int count, std::uint32_t& var) {
        if (!bits.ensure(count)) {
            return false;
        }
        var = bits.take(count);
        return true;
    }

    Bz2Fault readFlags(BitReader& bits) {
        for (; fieldsRead_ < 3; ++fieldsRead_) {
            std::uint32_t value = 0;
            if (!field(bits, fieldsRead_ == 0 ? 1 : fieldsRead_ == 1 ? 24 : 16, value)) {
                return Bz2Fault::Truncated;
            }
            if (fieldsRead_ == 0 && value != 0) {
                randomised_ = true;
                if (!readRandomised_) {
                    return Bz2Fault::Randomised;
                }
            } else if (fieldsRead_ == 1) {
                origPtr_ = value;
                if (origPtr_ > 10 + blockMax_) {
                    return Bz2Fault::Corrupt;
                }
            } else if (fieldsRead_ == 2) {
                inUse16_ = value;
            }
        }
        return Bz2Fault::None;
    }

    Bz2Fault readByteMap(BitReader& bits) {
        for (; rowsRead_ < 16; ++rowsRead_) {
            if ((inUse16_ & (0x8000u >> rowsRead_)) == 0) {
                continue;
            }
            std::uint32_t row = 0;
            if (!field(bits, 16, row)) {
                return Bz2Fault::Truncated;
            }
            for (int j = 0; j < 16; ++j) {
                if ((row & (0x8000u >> j)) != 0) {
                    seqToByte_[static_cast<std::size_t>(inUse_++)] =
                        static_cast<std::uint8_t>(rowsRead_ * 16 + j);
                }
            }
        }
        return inUse_ == 0 ? Bz2Fault::Corrupt : Bz2Fault::None;
    }

    Bz2Fault readSelectors(BitReader& bits, BlockTables& t) {
        if (groups_ == 0) {
            if (!field(bits, 3, groups_)) {
                return Bz2Fault::Truncated;
            }
            if (groups_ < 2 || groups_ > kMaxGroups) {
                return Bz2Fault::Corrupt;
            }
        }
        if (selectorCount_ == 0) {
            if (!field(bits, 15, selectorCount_)) {
                return Bz2Fault::Truncated;
            }
            if (selectorCount_ < 1) {
                return Bz2Fault::Corrupt;
            }
        }
        for (; selectorsRead_ < selectorCount_; ++selectorsRead_) {
            for (;;) {
                std::uint32_t bit = 0;
                if (!field(bits, 1, bit)) {
                    return Bz2Fault::Truncated;
                }
                if (bit == 0) {
                    break;
                }
                if (++selectorRank_ >= groups_) {
                    return Bz2Fault::Corrupt;
                }
            }
            if (selectorsRead_ < kMaxSelectorsKept) {
                const std::uint8_t chosen = groupOrder_[selectorRank_];
                std::memmove(groupOrder_.data() + 1, groupOrder_.data(), selectorRank_);
                groupOrder_[0] = chosen;
                t.selectors[selectorsRead_] = chosen;
            }
            selectorRank_ = 0;
        }
        return Bz2Fault::None;
    }

    Bz2Fault readLengths(BitReader& bits, BlockTables& t) {
        const int alphabet = inUse_ + 2;
        for (; tablesRead_ < groups_; ++tablesRead_) {
            if (symbolsSized_ < 0) {
                std::uint32_t start = 0;
                if (!field(bits, 5, start)) {
                    return Bz2Fault::Truncated;
                }
                length_ = static_cast<int>(start);
                symbolsSized_ = 0;
            }
            for (; symbolsSized_ < alphabet; ++symbolsSized_) {
                for (;;) {
                    if (length_ < 1 || length_ > kMaxCodeLength) {
                        return Bz2Fault::Corrupt;
                    }
                    // A 0 ends the symbol's length; a 1 comes with the bit that says which way
                    // it changes, and no check falls between the two.
                    if (!bits.ensure(1)) {
                        return Bz2Fault::Truncated;
                    }
                    if (bits.peek(1) == 0) {
                        bits.skip(1);
                        break;
                    }
                    std::uint32_t change = 0;
                    if (!field(bits, 2, change)) {
                        return Bz2Fault::Truncated;
                    }
                    length_ += (change & 1u) == 0 ? 1 : -1;
                }
                lengths_[static_cast<std::size_t>(symbolsSized_)] =
                    static_cast<std::uint8_t>(length_);
            }
            t.tables[tablesRead_].build(lengths_.data(), alphabet);
            symbolsSized_ = -1;
        }
        return Bz2Fault::None;
    }

    // The symbols up to the end of the block: bytes in tt, their counts in counts_. A run of
    // RUNA/RUNB symbols is added up first and placed once the symbol after it is read.
    Bz2Fault readSymbols(BitReader& bits, BlockTables& t) {
        SymbolReader symbols{
            bits,
            t,
            static_cast<int>(std::min<std::uint32_t>(selectorCount_, kMaxSelectorsKept)),
            group_,
            groupLeft_,
            nullptr};
        if (group_ >= 0) {
            symbols.table = &t.tables[t.selectors[static_cast<std::size_t>(group_)]];
        }
        std::uint32_t* tt = t.tt.get();
        std::uint32_t n = n_;
        std::uint32_t run = run_;
        std::uint32_t weight = weight_;
        const int endOfBlock = inUse_ + 1;
        Bz2Fault fault = Bz2Fault::None;
        for (;;) {
            int symbol = 0;
            fault = symbols.next(symbol);
            if (fault != Bz2Fault::None) {
                break;
            }
            if (symbol <= 1) {
                if (weight >= kMaxRunWeight) {
                    return Bz2Fault::Corrupt;
                }
                run += weight << symbol;
                weight <<= 1;
                continue;
            }
            if (weight != 1) {
                const std::uint8_t byte = seqToByte_[mtf_[0]];
                if (run > blockMax_ - n) {
                    return Bz2Fault::Corrupt;
                }
                counts_[byte] += run;
                if (n + run > t.ttSize) {
                    tt = t.growTt(n + run, n, blockMax_);
                }
                std::fill_n(tt + n, run, byte);
                n += run;
                run = 0;
                weight = 1;
            }
            if (symbol == endOfBlock) {
                break;
            }
            if (n >= blockMax_) {
                return Bz2Fault::Corrupt;
            }
            const int index = symbol - 1;
            const std::uint8_t seq = mtf_[static_cast<std::size_t>(index)];
            std::memmove(mtf_.data() + 1, mtf_.data(), static_cast<std::size_t>(index));
            mtf_[0] = seq;
            const std::uint8_t byte = seqToByte_[seq];
            ++counts_[byte];
            if (n == t.ttSize) {
                tt = t.growTt(n + 1, n, blockMax_);
            }
            tt[n++] = byte;
        }
        n_ = n;
        run_ = run;
        weight_ = weight;
        group_ = symbols.group;
        groupLeft_ = symbols.left;
        return fault;
    }

    Bz2Fault linkRows(BlockTables& t) const {
        if (origPtr_ >= n_) {
            return Bz2Fault::Corrupt;
        }
        std::array<std::uint32_t, 256> next{};
        std::uint32_t sum = 0;
        for (std::size_t b = 0; b < 256; ++b) {
            next[b] = sum;
            sum += counts_[b];
        }
        t.growOrder(n_);
        std::uint32_t* tt = t.tt.get();
        std::uint32_t* back = t.back.get();
        for (std::uint32_t i = 0; i < n_; ++i) {
            const std::uint32_t row = next[tt[i] & 0xff]++;
            tt[row] |= i << 8;
            back[i] = row;
        }
        return Bz2Fault::None;
    }

    static constexpr std::array<std::uint8_t, 256> identityOrder() {
        std::array<std::uint8_t, 256> order{};
        for (std::size_t i = 0; i < order.size(); ++i) {
            order[i] = static_cast<std::uint8_t>(i);
        }
        return order;
    }

    Step step_ = Step::Flags;
    std::uint32_t blockMax_ = 0;
    bool readRandomised_ = false;
    bool randomised_ = false;
    int fieldsRead_ = 0;
    std::uint32_t origPtr_ = 0;
    std::uint32_t inUse16_ = 0;
    int rowsRead_ = 0;
    int inUse_ = 0;
    std::array<std::uint8_t, 256> seqToByte_{};
    std::uint32_t groups_ = 0;
    std::uint32_t selectorCount_ = 0;
    std::uint32_t selectorsRead_ = 0;
    std::uint32_t selectorRank_ = 0;
    std::array<std::uint8_t, kMaxGroups> groupOrder_{0, 1, 2, 3, 4, 5};
    std::uint32_t tablesRead_ = 0;
    int symbolsSized_ = -1; // -1: the table's start length is still to read
    int length_ = 0;
    std::array<std::uint8_t, kMaxAlphabet> lengths_{};
    int group_ = -1;
    int groupLeft_ = 0;
    std::uint32_t n_ = 0;
    std::uint32_t run_ = 0;
    std::uint32_t weight_ = 1;
    std::array<std::uint8_t, 256> mtf_ = identityOrder();
    std::array<std::uint32_t, 256> counts_{};
};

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

class BitWriter {
public:
    void put(std::uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            current_ = static_cast<std::uint8_t>((current_ << 1) | ((value >> i) & 1u));
            if (++filled_ == 8) {
                out_.push_back(static_cast<char>(current_));
                current_ = 0;
                filled_ = 0;
            }
        }
    }
    template <std::size_t N> void putBytes(const std::array<std::uint8_t, N>& bytes) {
        for (const std::uint8_t byte : bytes) {
            put(byte, 8);
        }
    }
    std::string take() {
        if (filled_ != 0) {
            put(0, 8 - filled_);
        }
        return std::move(out_);
    }

private:
    std::string out_;
    std::uint8_t current_ = 0;
    int filled_ = 0;
};

struct KeptBlockInput {
    bool active = false;
    std::uint64_t firstBit = 0; // the flag's place in the whole input
    std::uint64_t atHand = 0;   // the bits that were at hand when keeping began
    int atHandCount = 0;
    std::string bytes; // the bytes supplied since, up to the bound
};

} // namespace

struct CursorState {
    enum class Step : std::uint8_t { Between, Header, Marker, StoredCrc, Block };

    explicit CursorState(bool readRandomisedBlocks)
        : readRandomised(readRandomisedBlocks), tables(std::make_unique<BlockTables>()) {}

    void supply(std::string_view piece) {
        bits.supply(reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
        if (kept.active) {
            keep(piece);
        }
    }

    // Keeps what the block may still need of a piece: the bound's worth at the most.
    void keep(std::string_view piece) {
        kept.bytes.append(piece.substr(0, kMaxKeptBlockInput - kept.bytes.size()));
    }

    // Whether the randomised block read so far is longer than the input kept for it.
    bool pastKeptInput() const {
        const std::uint64_t keptBits =
            static_cast<std::uint64_t>(kept.atHandCount) + 8 * std::uint64_t{kept.bytes.size()};
        return bits.totalBitsRead() - kept.firstBit > keptBits;
    }

    void combine(std::uint32_t blockCrc) {
        combined = ((combined << 1) | (combined >> 31)) ^ blockCrc;
    }

    Bz2BlockCursor::Event failWith(Bz2Fault found) {
        fault = found;
        return Bz2BlockCursor::Event::Fault;
    }

    Bz2BlockCursor::Event next() {
        using Event = Bz2BlockCursor::Event;
        if (fault != Bz2Fault::None) {
            return Event::Fault;
        }
        switch (step) {
        case Step::Between:
            if (!bits.ensure(8)) {
                return Event::NeedInput;
            }
            step = Step::Header;
            headerRead = 0;
            [[fallthrough]];
        case Step::Header:
            if (!readHeader()) {
                return fault != Bz2Fault::None ? Event::Fault : Event::NeedInput;
            }
            combined = 0;
            step = Step::Marker;
            markerRead = 0;
            [[fallthrough]];
        case Step::Marker:
            if (!readMarker()) {
                return fault != Bz2Fault::None ? Event::Fault : Event::NeedInput;
            }
            step = Step::StoredCrc;
            [[fallthrough]];
        case Step::StoredCrc:
            if (!bits.ensure(32)) {
                return Event::NeedInput;
            }
            stored = bits.take(32);
            if (endMarker) {
                if (stored != combined) {
                    return failWith(Bz2Fault::Corrupt);
                }
                ++streamsDone;
                bits.skipToByte();
                step = Step::Between;
                return Event::StreamEnd;
            }
            parser.start(level, readRandomised);
            kept = KeptBlockInput{};
            flagSeen = false;
            step = Step::Block;
            [[fallthrough]];
        case Step::Block:
            return readBlockBody();
        }
        return Event::NeedInput;
    }

    // The four bytes "BZh" and the level digit, each checked as it arrives.
    bool readHeader() {
        constexpr std::array<std::uint8_t, 3> kHeader{'B', 'Z', 'h'};
        for (; headerRead < 4; ++headerRead) {
            if (!bits.ensure(8)) {
                return false;
            }
            const std::uint32_t byte = bits.take(8);
            const bool right = headerRead < 3
                                   ? byte == kHeader[static_cast<std::size_t>(headerRead)]
                                   : byte >= '1' && byte <= '9';
            if (!right) {
                fault = Bz2Fault::NotBzip2;
                return false;
            }
            level = static_cast<int>(byte) - '0';
        }
        return true;
    }

    // A block's or the stream end's six bytes, each checked as it arrives.
    bool readMarker() {
        for (; markerRead < 6; ++markerRead) {
            if (!bits.ensure(8)) {
                return false;
            }
            const std::uint32_t byte = bits.take(8);
            if (markerRead == 0) {
                endMarker = byte == kEndMagic[0];
            }
            const auto& magic = endMarker ? kEndMagic : kBlockMagic;
            if (byte != magic[static_cast<std::size_t>(markerRead)]) {
                fault = Bz2Fault::Corrupt;
                return false;
            }
        }
        return true;
    }

    Bz2BlockCursor::Event readBlockBody() {
        using Event = Bz2BlockCursor::Event;
        if (readRandomised && !flagSeen) {
            if (!bits.ensure(1)) {
                return Event::NeedInput;
            }
            flagSeen = true;
            if (bits.peek(1) != 0) {
                kept.active = true;
                kept.firstBit = bits.totalBitsRead();
                kept.atHand = bits.bitsAtHand();
                kept.atHandCount = bits.live();
                keep(bits.unreadBytes());
            }
        }
        const Bz2Fault found = parser.resume(bits, *tables);
        // A randomised block that runs past the input kept for it, or needs more once the
        // bound's worth is kept, is longer than any block an encoder makes.
        const bool tooLong =
            kept.active && (pastKeptInput() || (found == Bz2Fault::Truncated &&
                                                kept.bytes.size() == kMaxKeptBlockInput));
        if (tooLong) {
            return failWith(Bz2Fault::Corrupt);
        }
        if (found == Bz2Fault::Truncated) {
            return Event::NeedInput;
        }
        if (found != Bz2Fault::None) {
            return failWith(found);
        }
        step = Step::Marker;
        markerRead = 0;
        return Event::Block;
    }

    // One stream of the randomised block just read, for libbz2.
    std::string randomisedBlockStream() const {
        BitWriter out;
        out.put('B', 8);
        out.put('Z', 8);
        out.put('h', 8);
        out.put(static_cast<std::uint64_t>('0' + level), 8);
        out.putBytes(kBlockMagic);
        out.put(stored, 32);
        std::uint64_t left = bits.totalBitsRead() - kept.firstBit;
        const auto fromHand = static_cast<int>(std::min<std::uint64_t>(left, kept.atHandCount));
        out.put(kept.atHand >> (kept.atHandCount - fromHand), fromHand);
        left -= static_cast<std::uint64_t>(fromHand);
        for (std::size_t i = 0; left != 0; ++i) {
            const int count = static_cast<int>(std::min<std::uint64_t>(left, 8));
            out.put(static_cast<std::uint8_t>(kept.bytes[i]) >> (8 - count), count);
            left -= static_cast<std::uint64_t>(count);
        }
        out.putBytes(kEndMagic);
        out.put(stored, 32);
        return out.take();
    }

    // Writes the block just read at `cursor` and checks its checksum.
    Bz2Fault emitBlock(OutputWriter& writer, char*& cursor, bool& lastByteChecked) {
        const std::size_t blockStart = writer.offset(cursor);
        lastByteChecked = false;
        const Bz2Fault written = writeBlock(*tables, parser.origPtr(), parser.blockSize(), writer,
                                            cursor, stored, lastByteChecked);
        if (lastByteChecked) {
            combine(stored);
            return Bz2Fault::BeyondLimit;
        }
        LKS_BZ2_CHECK(written);
        const std::uint32_t crc =
            ~bz2Crc(0xffffffffu, reinterpret_cast<const unsigned char*>(writer.at(blockStart)),
                    writer.offset(cursor) - blockStart);
        if (crc != stored) {
            return Bz2Fault::Corrupt;
        }
        combine(crc);
        return Bz2Fault::None;
    }

    bool inStream() const { return step != Step::Between; }

    BitReader bits{nullptr, 0};
    bool readRandomised;
    std::unique_ptr<BlockTables> tables;
    Step step = Step::Between;
    Bz2Fault fault = Bz2Fault::None;
    int headerRead = 0;
    int level = 0;
    int markerRead = 0;
    bool endMarker = false;
    std::uint32_t stored = 0;
    std::uint32_t combined = 0;
    std::uint64_t streamsDone = 0;
    BlockParser parser;
    bool flagSeen = false;
    KeptBlockInput kept;
};

namespace {

// Decodes with `state` until its input runs out or a fault shows, the output into `writer`.
// After a block whose last byte is the first past the limit, libbz2 reads on in the same step:
// the next block's header and coded part, or the stream's end and its checksum. A fault there
// shows; anything else, the data running out included, leaves the limit's refusal.
Bz2Fault decodeAll(CursorState& state, OutputWriter& writer, char*& cursor) {
    using Event = Bz2BlockCursor::Event;
    bool pastLimit = false;
    for (;;) {
        switch (state.next()) {
        case Event::NeedInput:
            return pastLimit          ? Bz2Fault::BeyondLimit
                   : state.inStream() ? Bz2Fault::Truncated
                                      : Bz2Fault::None;
        case Event::Fault:
            return state.fault;
        case Event::StreamEnd:
            if (pastLimit) {
                return Bz2Fault::BeyondLimit;
            }
            break;
        case Event::Block: {
            if (pastLimit) {
                return Bz2Fault::BeyondLimit;
            }
            const Bz2Fault fault = state.emitBlock(writer, cursor, pastLimit);
            if (fault != Bz2Fault::None && !pastLimit) {
                return fault;
            }
            break;
        }
        }
    }
}

} // namespace

Bz2BlockCursor::Bz2BlockCursor(bool readRandomised)
    : state_(std::make_unique<CursorState>(readRandomised)) {}

Bz2BlockCursor::~Bz2BlockCursor() = default;

void Bz2BlockCursor::supply(std::string_view piece) {
    state_->supply(piece);
}

Bz2BlockCursor::Event Bz2BlockCursor::next() {
    return state_->next();
}

Bz2Fault Bz2BlockCursor::fault() const {
    return state_->fault;
}

bool Bz2BlockCursor::inStream() const {
    return state_->inStream();
}

std::uint64_t Bz2BlockCursor::streamsDone() const {
    return state_->streamsDone;
}

void Bz2BlockCursor::assumeStreamsDone(std::uint64_t streams) {
    state_->streamsDone = streams;
}

std::uint64_t Bz2BlockCursor::bytesUsed() const {
    return state_->bits.totalBytesUsed();
}

std::size_t Bz2BlockCursor::heldInput() const {
    return state_->kept.bytes.size() + static_cast<std::size_t>(state_->bits.live() / 8);
}

bool Bz2BlockCursor::blockRandomised() const {
    return state_->parser.randomised();
}

Bz2Fault Bz2BlockCursor::writeBlock(std::string& out, std::size_t room, bool& lastByteChecked) {
    OutputWriter writer(out, room);
    writer.start(std::size_t{2} * state_->parser.blockSize());
    char* cursor = writer.cursor();
    const Bz2Fault fault = state_->emitBlock(writer, cursor, lastByteChecked);
    writer.finish(cursor);
    return fault;
}

std::string Bz2BlockCursor::randomisedBlockStream() const {
    return state_->randomisedBlockStream();
}

void Bz2BlockCursor::blockDecodedElsewhere() {
    state_->combine(state_->stored);
    state_->kept = KeptBlockInput{};
}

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
    CursorState state(false);
    state.supply(compressed);
    const Bz2Fault fault = decodeAll(state, writer, cursor);
    streamsDone = state.streamsDone;
    writer.finish(cursor);
    return fault;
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

} // namespace lks::bz2_detail
