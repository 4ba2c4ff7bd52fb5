#pragma once
// A bzip2 decoder of our own, for whole buffers and for data that arrives in pieces: the same
// bytes as the one-thread decoder over libbz2 where that accepts, and the same refusal with the
// same text where it refuses, in less processor time. Blocks in the old randomised form are
// left to libbz2.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lks::bz2_detail {

// What stopped a decode, in the order the data shows it.
enum class Bz2Fault : std::uint8_t {
    None,
    NotBzip2,    // a stream does not start with a bzip2 header
    Corrupt,     // a block or checksum error
    Truncated,   // the data ends inside a stream
    Empty,       // no data at all
    BeyondLimit, // more output than allowed before any fault
    Randomised,  // a block in the randomised form, which this decoder leaves to libbz2
};

// Decodes concatenated streams into `out` (replacing what it held), at most maxOutput bytes.
// Returns the first fault found; `streamsDone` counts the streams that ended whole before it.
// Output on a fault is whatever was decoded up to it.
Bz2Fault decodeStreams(std::string_view compressed, std::size_t sizeHint, std::size_t maxOutput,
                       std::string& out, std::uint64_t& streamsDone);

struct CursorState;

// The input of a randomised block, kept for libbz2 from its flag on, is refused (Corrupt) past
// this: more than the longest block an encoder can make (at most 18002 groups of 50 symbols of
// at most 20 bits, after at most 32767 selectors and six tables: about 2.3 MB).
inline constexpr std::size_t kMaxKeptBlockInput = std::size_t{3} << 20;

// Decodes bzip2 data as it arrives, a block at a time: the bit position and the state of the
// stream carry over from one piece to the next, so that every bit is read once however the data
// is cut, and no input is kept beyond the bits of a field not yet whole (except a randomised
// block's, see below). Faults show at the bit where the whole-buffer decoder finds them.
class Bz2BlockCursor {
public:
    enum class Event : std::uint8_t {
        NeedInput, // the input is used up (inside a stream when inStream())
        Block,     // a block's coded part is read: writeBlock() or randomisedBlockStream() next
        StreamEnd, // a stream ended whole, its checksums right
        Fault,     // see fault()
    };

    // `readRandomised`: a block in the randomised form is read to its end and reported as a
    // Block, its input kept for randomisedBlockStream(); otherwise it is the fault Randomised.
    explicit Bz2BlockCursor(bool readRandomised);
    ~Bz2BlockCursor();
    Bz2BlockCursor(const Bz2BlockCursor&) = delete;
    Bz2BlockCursor& operator=(const Bz2BlockCursor&) = delete;

    // The next piece of input, read by next() until it returns NeedInput: it must stay valid
    // until then.
    void supply(std::string_view piece);
    Event next();
    Bz2Fault fault() const;

    bool inStream() const;
    std::uint64_t streamsDone() const;
    // For a cursor taking over after `streams` whole streams decoded elsewhere.
    void assumeStreamsDone(std::uint64_t streams);
    // Whole bytes of input used so far: a stream that ended starts the next at a byte.
    std::uint64_t bytesUsed() const;
    // Input kept between calls: the bits of a field not yet whole, and a randomised block's.
    std::size_t heldInput() const;

    // The block just read: whether it is in the randomised form, which this decoder leaves to
    // libbz2.
    bool blockRandomised() const;
    // Writes the block's output into `out` (replacing what it held), at most `room` bytes, and
    // checks its checksum. BeyondLimit when it passes `room`; Corrupt for a wrong checksum
    // (after its output). When the block's last byte is the first past `room` and the block
    // is whole, `lastByteChecked` is set: libbz2 reads on into the next block before it
    // refuses the output, and a fault found there shows instead.
    Bz2Fault writeBlock(std::string& out, std::size_t room, bool& lastByteChecked);
    // The randomised block just read, as a stream of its own for libbz2: the same output and
    // the same faults as within its stream. Then blockDecodedElsewhere().
    std::string randomisedBlockStream() const;
    void blockDecodedElsewhere();

private:
    std::unique_ptr<CursorState> state_;
};

// The text the decoders give a fault, `streamsDone` whole streams into the data.
std::string faultTextOf(Bz2Fault fault, std::uint64_t streamsDone);

// bzip2's checksum (CRC-32 taken most significant bit first) of `data`, continuing from `crc`
// (0xffffffff at the start, inverted at the end).
std::uint32_t bz2Crc(std::uint32_t crc, const unsigned char* data, std::size_t size);

} // namespace lks::bz2_detail
