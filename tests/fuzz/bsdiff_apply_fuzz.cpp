// libFuzzer target for the BSDIFF40 applier (and the bzip2 decoder beneath it).
// Input layout: two bytes of old-file length (little-endian), the old file, then the patch.
// The only acceptable outcomes are a result as long as the header declares, a PatchError, or
// the memory cap below.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include <malloc.h>

#include "codec/bsdiff.h"
#include "codec/bsdiff_format.h"

namespace {

// A patch may declare any new size (up to 2^63 - 1), and its bzip2 blocks can expand some
// forty million fold, so a small input could make the applier decode and hold gigabytes, at a
// second or more an input. Two bounds keep every input fast. The target gives the applier a
// limit on the new size far below any real file (kMaxNewSize), so a larger declared size
// reaches the check that refuses it at once, and the blocks can only ever decode a few
// megabytes. Below it, what the process really holds is capped here as well, and an
// allocation beyond the cap ends that input.
constexpr std::size_t kMaxNewSize = std::size_t{256} << 10;
constexpr std::size_t kLiveBytesCap = std::size_t{256} << 20;
std::atomic<std::size_t> liveBytes{0};

struct MemoryCapReached : std::bad_alloc {};

void* allocate(std::size_t size, bool mayThrow) {
    if (size > kLiveBytesCap || liveBytes.fetch_add(size) + size > kLiveBytesCap) {
        if (size <= kLiveBytesCap) {
            liveBytes.fetch_sub(size);
        }
        if (mayThrow) {
            throw MemoryCapReached();
        }
        return nullptr;
    }
    void* block = std::malloc(size == 0 ? 1 : size);
    if (!block) {
        liveBytes.fetch_sub(size);
        if (mayThrow) {
            throw std::bad_alloc();
        }
        return nullptr;
    }
    // Counted as the usable size, which is what release() can learn again.
    const std::size_t usable = malloc_usable_size(block);
    liveBytes.fetch_add(usable - size);
    return block;
}

void release(void* block) noexcept {
    if (block) {
        liveBytes.fetch_sub(malloc_usable_size(block));
        std::free(block);
    }
}

} // namespace

// Every form but the aligned ones, which the sanitizer runtime keeps as a pair of its own.
void* operator new(std::size_t size) {
    return allocate(size, true);
}
void* operator new[](std::size_t size) {
    return allocate(size, true);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, false);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, false);
}
void operator delete(void* block) noexcept {
    release(block);
}
void operator delete[](void* block) noexcept {
    release(block);
}
void operator delete(void* block, std::size_t) noexcept {
    release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    release(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    release(block);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    std::size_t oldLength = data[0] | (std::size_t{data[1]} << 8);
    const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    oldLength = oldLength < rest.size() ? oldLength : rest.size();
    const std::string_view patch = rest.substr(oldLength);
    try {
        const std::string result = lks::bsdiffApply(rest.substr(0, oldLength), patch, kMaxNewSize);
        // Whatever the blocks hold, an accepted patch makes exactly the size it declares.
        if (patch.size() < lks::bsdiff_format::kHeaderSize ||
            lks::bsdiff_format::readOffset(patch.data() + 24) !=
                static_cast<std::int64_t>(result.size())) {
            std::abort();
        }
    } catch (const lks::PatchError&) {
    } catch (const MemoryCapReached&) {
    }
    return 0;
}
