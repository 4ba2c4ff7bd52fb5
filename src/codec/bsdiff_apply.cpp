// Applies BSDIFF40 patches. Patches come from the network, so each length and position is
// checked, with arithmetic that cannot overflow, before it touches memory.

#include "codec/bsdiff.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/bsdiff_format.h"
#include "codec/bz2.h"
#include "codec/huge_pages.h"
#include "platform/thread.h"

namespace lks {
namespace {

using namespace bsdiff_format;

// Below this much compressed data, a second thread costs more than it saves.
constexpr std::size_t kParallelThreshold = 64 * 1024;

// How much output is reserved ahead on the word of the patch alone: a fixed amount plus a
// generous expansion of the compressed blocks (real diff blocks expand a few hundredfold).
constexpr std::size_t kTrustedReserve = 8 * 1024 * 1024;
constexpr std::size_t kTrustedRatio = 1024;

struct Header {
    std::size_t controlLength;
    std::size_t diffLength;
    std::size_t newSize;
};

Header readHeader(std::string_view patch) {
    if (patch.size() < kHeaderSize) {
        throw PatchError("patch is shorter than the BSDIFF40 header");
    }
    if (patch.substr(0, kMagic.size()) != kMagic) {
        throw PatchError("patch does not start with BSDIFF40");
    }
    const std::int64_t control = readOffset(patch.data() + 8);
    const std::int64_t diff = readOffset(patch.data() + 16);
    const std::int64_t newSize = readOffset(patch.data() + 24);
    if (control < 0 || diff < 0 || newSize < 0) {
        throw PatchError("patch header holds a negative length");
    }
    const std::uint64_t room = patch.size() - kHeaderSize;
    if (static_cast<std::uint64_t>(control) > room ||
        static_cast<std::uint64_t>(diff) > room - static_cast<std::uint64_t>(control)) {
        throw PatchError("patch header gives block lengths past the end of the patch");
    }
    if constexpr (sizeof(std::size_t) < sizeof(std::int64_t)) {
        if (static_cast<std::uint64_t>(newSize) > std::numeric_limits<std::size_t>::max()) {
            throw PatchError("patch header gives a new size this system cannot hold");
        }
    }
    return {static_cast<std::size_t>(control), static_cast<std::size_t>(diff),
            static_cast<std::size_t>(newSize)};
}

std::string inflateBlock(const char* name, std::string_view data, std::size_t expected,
                         std::size_t hintCap) {
    // Some writers leave a block that nothing reads out entirely.
    if (expected == 0 && data.empty()) {
        return {};
    }
    std::string out;
    try {
        out = bz2Decompress(data, std::min(expected, hintCap), expected);
    } catch (const Bz2Error& e) {
        throw PatchError(std::string(name) + " block: " + e.what());
    }
    if (out.size() != expected) {
        throw PatchError(std::string(name) + " block is shorter than the control block needs");
    }
    return out;
}

std::string inflateControl(std::string_view data, std::size_t newSize) {
    // A triple that moves nothing is allowed, but not more triples than new bytes.
    const std::size_t limit =
        newSize >= kBsdiffNoLimit / kTripleSize - 1 ? kBsdiffNoLimit : (newSize + 1) * kTripleSize;
    try {
        return bz2Decompress(data, 0, limit);
    } catch (const Bz2Error& e) {
        throw PatchError(std::string("control block: ") + e.what());
    }
}

struct Plan {
    std::size_t diffTotal = 0;
    std::size_t extraTotal = 0;
    std::size_t triples = 0;
};

// Walks the control block once and checks every triple before anything large is allocated.
Plan checkControl(std::string_view control, std::int64_t newSize) {
    if (control.size() % kTripleSize != 0) {
        throw PatchError("control block is not made of whole triples");
    }
    Plan plan;
    std::int64_t newPos = 0;
    std::int64_t oldPos = 0;
    while (newPos < newSize) {
        if (plan.triples * kTripleSize == control.size()) {
            throw PatchError("control block ends before the new file is complete");
        }
        const char* triple = control.data() + plan.triples * kTripleSize;
        const std::int64_t addLength = readOffset(triple);
        const std::int64_t copyLength = readOffset(triple + 8);
        const std::int64_t seek = readOffset(triple + 16);
        ++plan.triples;
        if (addLength < 0 || copyLength < 0) {
            throw PatchError("control block holds a negative length");
        }
        if (addLength > newSize - newPos) {
            throw PatchError("diff run passes the end of the new file");
        }
        newPos += addLength;
        if (copyLength > newSize - newPos) {
            throw PatchError("extra run passes the end of the new file");
        }
        newPos += copyLength;
        plan.diffTotal += static_cast<std::size_t>(addLength);
        plan.extraTotal += static_cast<std::size_t>(copyLength);
        // The old position may go anywhere, as in the classic applier (old bytes outside the
        // old file count as zero); only a position that no longer fits is refused. The two
        // steps are checked one by one, in the order the appliers below take them.
        if (__builtin_add_overflow(oldPos, addLength, &oldPos) ||
            __builtin_add_overflow(oldPos, seek, &oldPos)) {
            throw PatchError("control block moves the old position out of range");
        }
    }
    return plan;
}

// Adds old[oldPos + i] to out[i] for every i where that old byte exists: the classic
// applier's rule, under which old bytes outside the old file count as zero. checkControl has
// made sure that oldPos + count fits.
void addOld(char* out, std::size_t count, std::string_view old, std::int64_t oldPos) {
    const auto oldSize = static_cast<std::int64_t>(old.size());
    const auto length = static_cast<std::int64_t>(count);
    const std::int64_t from = std::max<std::int64_t>(oldPos, 0);
    const std::int64_t to = std::min<std::int64_t>(oldPos + length, oldSize);
    if (from >= to) {
        return;
    }
    auto* target = reinterpret_cast<unsigned char*>(out + (from - oldPos));
    const auto* source = reinterpret_cast<const unsigned char*>(old.data() + from);
    const auto n = static_cast<std::size_t>(to - from);
    for (std::size_t i = 0; i < n; ++i) {
        target[i] = static_cast<unsigned char>(target[i] + source[i]);
    }
}

struct Triple {
    std::size_t add;
    std::size_t copy;
    std::int64_t seek;
};

Triple tripleAt(const std::string& control, std::size_t index) {
    const char* bytes = control.data() + index * kTripleSize;
    // checkControl has already refused negative lengths.
    return {static_cast<std::size_t>(readOffset(bytes)),
            static_cast<std::size_t>(readOffset(bytes + 8)), readOffset(bytes + 16)};
}

// Decodes one block straight into its runs of the output, so no copy of the block is kept.
// Diff runs get the old bytes added; extra runs are taken as they are.
void fillRuns(const char* name, std::string_view block, std::size_t expected,
              const std::string& control, const Plan& plan, std::string_view old, char* out,
              bool diffRuns) {
    if (expected == 0 && block.empty()) {
        return;
    }
    try {
        Bz2Reader reader(block);
        std::size_t newPos = 0;
        std::int64_t oldPos = 0;
        for (std::size_t i = 0; i < plan.triples; ++i) {
            const Triple triple = tripleAt(control, i);
            if (diffRuns) {
                reader.read(out + newPos, triple.add);
                addOld(out + newPos, triple.add, old, oldPos);
            }
            newPos += triple.add;
            if (!diffRuns) {
                reader.read(out + newPos, triple.copy);
            }
            newPos += triple.copy;
            oldPos += static_cast<std::int64_t>(triple.add);
            oldPos += triple.seek;
        }
        reader.finish();
    } catch (const Bz2Error& e) {
        throw PatchError(std::string(name) + " block: " + e.what());
    }
}

// The same result from whole decoded blocks, for outputs too large to reserve on the
// patch's word alone: the blocks must first prove that they hold the data.
std::string applyFromDecodedBlocks(const std::string& control, const Plan& plan,
                                   std::string_view diffZ, std::string_view extraZ,
                                   std::string_view old, std::size_t newSize, std::size_t hintCap) {
    std::string diff;
    std::string extra;
    runInParallel("Bsdiff-Extra", 2, [&](std::size_t part) {
        if (part == 0) {
            diff = inflateBlock("diff", diffZ, plan.diffTotal, hintCap);
        } else {
            extra = inflateBlock("extra", extraZ, plan.extraTotal, hintCap);
        }
    });

    std::string out;
    reserveLarge(out, newSize);
    out.resize(newSize);
    std::size_t newPos = 0;
    std::size_t diffPos = 0;
    std::size_t extraPos = 0;
    std::int64_t oldPos = 0;
    for (std::size_t i = 0; i < plan.triples; ++i) {
        const Triple triple = tripleAt(control, i);
        std::memcpy(out.data() + newPos, diff.data() + diffPos, triple.add);
        addOld(out.data() + newPos, triple.add, old, oldPos);
        newPos += triple.add;
        diffPos += triple.add;
        std::memcpy(out.data() + newPos, extra.data() + extraPos, triple.copy);
        newPos += triple.copy;
        extraPos += triple.copy;
        oldPos += static_cast<std::int64_t>(triple.add);
        oldPos += triple.seek;
    }
    return out;
}

// One block of the patch, decoded as it is read. A block that nothing reads may be missing
// altogether, as some writers leave it.
class StreamedBlock {
public:
    StreamedBlock(const char* name, std::string_view data) : name_(name), data_(data) {}

    void read(char* out, std::size_t count) {
        if (count == 0) {
            return;
        }
        try {
            reader().read(out, count);
        } catch (const Bz2Error& e) {
            throw PatchError(std::string(name_) + " block: " + e.what());
        }
    }

    void finish() {
        if (data_.empty()) {
            return;
        }
        try {
            reader().finish();
        } catch (const Bz2Error& e) {
            throw PatchError(std::string(name_) + " block: " + e.what());
        }
    }

private:
    Bz2Reader& reader() {
        if (!reader_) {
            reader_ = std::make_unique<Bz2Reader>(data_);
        }
        return *reader_;
    }

    const char* name_;
    std::string_view data_;
    std::unique_ptr<Bz2Reader> reader_;
};

// Small enough to stay in the core's cache from the decoder through the sink's hashing.
constexpr std::size_t kStreamPiece = 256 * 1024;

// Adds the old bytes at oldPos.. to piece, where they exist (see addOld).
void addOldFromSource(char* piece, std::size_t count, BsdiffOldSource& old, std::int64_t oldPos,
                      char* scratch) {
    const auto oldSize = static_cast<std::int64_t>(
        std::min<std::uint64_t>(old.size(), std::numeric_limits<std::int64_t>::max()));
    const auto length = static_cast<std::int64_t>(count);
    const std::int64_t from = std::max<std::int64_t>(oldPos, 0);
    const std::int64_t to = std::min<std::int64_t>(oldPos + length, oldSize);
    if (from >= to) {
        return;
    }
    const auto n = static_cast<std::size_t>(to - from);
    old.readAt(static_cast<std::uint64_t>(from), scratch, n);
    auto* target = reinterpret_cast<unsigned char*>(piece + (from - oldPos));
    const auto* source = reinterpret_cast<const unsigned char*>(scratch);
    for (std::size_t i = 0; i < n; ++i) {
        target[i] = static_cast<unsigned char>(target[i] + source[i]);
    }
}

} // namespace

void bsdiffApplyStreaming(BsdiffOldSource& old, std::string_view patch, const BsdiffSink& sink,
                          std::uint64_t maxNewSize) {
    const Header header = readHeader(patch);
    if (header.newSize > maxNewSize) {
        throw PatchError("patch would make a file larger than allowed");
    }
    StreamedBlock control("control", patch.substr(kHeaderSize, header.controlLength));
    StreamedBlock diff("diff", patch.substr(kHeaderSize + header.controlLength, header.diffLength));
    StreamedBlock extra("extra",
                        patch.substr(kHeaderSize + header.controlLength + header.diffLength));

    std::vector<char> piece(kStreamPiece);
    std::vector<char> oldPiece(kStreamPiece);
    // readHeader refused negative sizes, so the new size fits.
    const auto newSize = static_cast<std::int64_t>(header.newSize);
    std::int64_t newPos = 0;
    std::int64_t oldPos = 0;
    std::uint64_t triples = 0;
    while (newPos < newSize) {
        // A triple that moves nothing is allowed, but not more triples than new bytes.
        if (++triples > static_cast<std::uint64_t>(newSize) + 1) {
            throw PatchError("control block holds more triples than the new file has bytes");
        }
        char triple[kTripleSize];
        control.read(triple, kTripleSize);
        const std::int64_t addLength = readOffset(triple);
        const std::int64_t copyLength = readOffset(triple + 8);
        const std::int64_t seek = readOffset(triple + 16);
        if (addLength < 0 || copyLength < 0) {
            throw PatchError("control block holds a negative length");
        }
        if (addLength > newSize - newPos) {
            throw PatchError("diff run passes the end of the new file");
        }
        if (copyLength > newSize - newPos - addLength) {
            throw PatchError("extra run passes the end of the new file");
        }
        std::int64_t nextOldPos = 0;
        if (__builtin_add_overflow(oldPos, addLength, &nextOldPos) ||
            __builtin_add_overflow(nextOldPos, seek, &nextOldPos)) {
            throw PatchError("control block moves the old position out of range");
        }
        for (std::int64_t done = 0; done < addLength;) {
            const auto count = static_cast<std::size_t>(
                std::min<std::int64_t>(addLength - done, std::int64_t{kStreamPiece}));
            diff.read(piece.data(), count);
            addOldFromSource(piece.data(), count, old, oldPos + done, oldPiece.data());
            sink(std::string_view(piece.data(), count));
            done += static_cast<std::int64_t>(count);
        }
        for (std::int64_t done = 0; done < copyLength;) {
            const auto count = static_cast<std::size_t>(
                std::min<std::int64_t>(copyLength - done, std::int64_t{kStreamPiece}));
            extra.read(piece.data(), count);
            sink(std::string_view(piece.data(), count));
            done += static_cast<std::int64_t>(count);
        }
        newPos += addLength + copyLength;
        oldPos = nextOldPos;
    }
    diff.finish();
    extra.finish();
}

std::size_t bsdiffNewSize(std::string_view patch) {
    return readHeader(patch).newSize;
}

std::string bsdiffApply(std::string_view oldData, std::string_view patch, std::size_t maxNewSize) {
    const Header header = readHeader(patch);
    if (header.newSize > maxNewSize) {
        throw PatchError("patch would make a file larger than allowed");
    }
    const std::string_view controlZ = patch.substr(kHeaderSize, header.controlLength);
    const std::string_view diffZ =
        patch.substr(kHeaderSize + header.controlLength, header.diffLength);
    const std::string_view extraZ =
        patch.substr(kHeaderSize + header.controlLength + header.diffLength);

    const std::string control = inflateControl(controlZ, header.newSize);
    const Plan plan = checkControl(control, static_cast<std::int64_t>(header.newSize));

    // The control block and the header agree on the sizes, but both could be forged. Up to
    // what the compressed blocks could plausibly expand to, the output is reserved at once
    // and the blocks are decoded straight into it; a larger claim must first be backed by
    // decoded data.
    const std::size_t hintCap = kTrustedReserve + kTrustedRatio * (diffZ.size() + extraZ.size());
    if (header.newSize > hintCap) {
        return applyFromDecodedBlocks(control, plan, diffZ, extraZ, oldData, header.newSize,
                                      hintCap);
    }
    std::string out;
    reserveLarge(out, header.newSize);
    out.resize(header.newSize);
    // Diff runs and extra runs never overlap, so the two blocks can fill them side by side.
    const auto fillExtra = [&] {
        fillRuns("extra", extraZ, plan.extraTotal, control, plan, oldData, out.data(), false);
    };
    if (extraZ.size() >= kParallelThreshold && diffZ.size() >= kParallelThreshold / 4) {
        runInParallel("Bsdiff-Extra", 2, [&](std::size_t part) {
            if (part == 0) {
                fillRuns("diff", diffZ, plan.diffTotal, control, plan, oldData, out.data(), true);
            } else {
                fillExtra();
            }
        });
    } else {
        fillRuns("diff", diffZ, plan.diffTotal, control, plan, oldData, out.data(), true);
        fillExtra();
    }
    return out;
}

} // namespace lks
