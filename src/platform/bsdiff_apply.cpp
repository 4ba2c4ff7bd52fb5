// Applies BSDIFF40 patches. Patches come from the network, so each length and position is
// checked, with arithmetic that cannot overflow, before it touches memory.

#include "platform/bsdiff.h"
#include "platform/bsdiff_format.h"
#include "platform/bz2.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <future>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace lks {
namespace {

using namespace bsdiff_format;

// Below this much compressed data, starting threads costs more than it saves.
constexpr std::size_t kParallelThreshold = 256 * 1024;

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

std::string inflateBlock(const char* name, std::string_view data, std::size_t limit) {
    try {
        // A modest first guess: the header's sizes are not to be trusted with an allocation.
        const std::size_t hint = std::min(limit, data.size() * 8 + 4096);
        return bz2Decompress(data, hint, limit);
    } catch (const Bz2Error& e) {
        throw PatchError(std::string(name) + " block: " + e.what());
    }
}

void adviseHugePages([[maybe_unused]] std::string& buffer) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t kHuge = 2 * 1024 * 1024;
    if (buffer.capacity() < 4 * kHuge) {
        return;
    }
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t alignedBegin = (begin + page - 1) / page * page;
    const std::uintptr_t end = (begin + buffer.capacity()) / page * page;
    if (end > alignedBegin) {
        // Only a hint: fewer TLB misses while the output is written; failure changes nothing.
        madvise(reinterpret_cast<void*>(alignedBegin), end - alignedBegin, MADV_HUGEPAGE);
    }
#endif
}

// new[i] = diff[i] + old[oldPos + i], where old bytes outside the old file count as zero.
void addOld(char* out, const char* diff, std::size_t count, std::string_view old,
            std::int64_t oldPos) {
    std::memcpy(out, diff, count);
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

} // namespace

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

    // No block usefully holds more than the new file needs; a triple that moves nothing is
    // allowed, but not a control block larger than one triple per new byte.
    const std::size_t blockLimit = header.newSize;
    const std::size_t controlLimit = header.newSize >= kBsdiffNoLimit / kTripleSize - 1
                                         ? kBsdiffNoLimit
                                         : (header.newSize + 1) * kTripleSize;

    std::string control;
    std::string diff;
    std::string extra;
    if (diffZ.size() + extraZ.size() >= kParallelThreshold) {
        auto extraJob = std::async(std::launch::async,
                                   [&] { return inflateBlock("extra", extraZ, blockLimit); });
        try {
            control = inflateBlock("control", controlZ, controlLimit);
            diff = inflateBlock("diff", diffZ, blockLimit);
        } catch (...) {
            extraJob.wait();
            throw;
        }
        extra = extraJob.get();
    } else {
        control = inflateBlock("control", controlZ, controlLimit);
        diff = inflateBlock("diff", diffZ, blockLimit);
        extra = inflateBlock("extra", extraZ, blockLimit);
    }

    if (control.size() % kTripleSize != 0) {
        throw PatchError("control block is not made of whole triples");
    }
    // Every new byte comes from the diff or the extra block, so a larger claim is a lie;
    // checking it before allocating keeps a forged header from reserving memory.
    if (header.newSize > diff.size() + extra.size()) {
        throw PatchError("patch header gives a new size beyond what its blocks can produce");
    }

    std::string out;
    out.reserve(header.newSize);
    adviseHugePages(out);
    out.resize(header.newSize);

    const auto oldSize = static_cast<std::int64_t>(oldData.size());
    const auto newSize = static_cast<std::int64_t>(header.newSize);
    std::int64_t newPos = 0;
    std::int64_t oldPos = 0;
    std::size_t controlPos = 0;
    std::size_t diffPos = 0;
    std::size_t extraPos = 0;
    while (newPos < newSize) {
        if (controlPos == control.size()) {
            throw PatchError("control block ends before the new file is complete");
        }
        const std::int64_t addLength = readOffset(control.data() + controlPos);
        const std::int64_t copyLength = readOffset(control.data() + controlPos + 8);
        const std::int64_t seek = readOffset(control.data() + controlPos + 16);
        controlPos += kTripleSize;
        if (addLength < 0 || copyLength < 0) {
            throw PatchError("control block holds a negative length");
        }

        if (addLength > newSize - newPos) {
            throw PatchError("diff run passes the end of the new file");
        }
        if (static_cast<std::uint64_t>(addLength) > diff.size() - diffPos) {
            throw PatchError("diff run passes the end of the diff block");
        }
        addOld(out.data() + newPos, diff.data() + diffPos, static_cast<std::size_t>(addLength),
               oldData, oldPos);
        newPos += addLength;
        diffPos += static_cast<std::size_t>(addLength);
        oldPos += addLength; // cannot overflow: both stay within the bounds checked below

        if (copyLength > newSize - newPos) {
            throw PatchError("extra run passes the end of the new file");
        }
        if (static_cast<std::uint64_t>(copyLength) > extra.size() - extraPos) {
            throw PatchError("extra run passes the end of the extra block");
        }
        std::memcpy(out.data() + newPos, extra.data() + extraPos,
                    static_cast<std::size_t>(copyLength));
        newPos += copyLength;
        extraPos += static_cast<std::size_t>(copyLength);

        // Old bytes are only ever read within a new-file's length of the old file, so a
        // position farther out than that can only come from a damaged or forged patch.
        if (__builtin_add_overflow(oldPos, seek, &oldPos) || oldPos < -newSize ||
            oldPos > oldSize + newSize) {
            throw PatchError("control block moves the old position far outside the old file");
        }
    }
    return out;
}

} // namespace lks
