// libFuzzer target for the BSDIFF40 applier (and the bzip2 decoder beneath it).
// Input layout: two bytes of old-file length (little-endian), the old file, then the patch.
// The only acceptable outcomes are a result, a PatchError, or the memory cap below.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string_view>

#include <malloc.h>

#include "platform/bsdiff.h"

namespace {

// The applier runs without a limit on the new size, so that every header (new sizes up to
// 2^63 - 1) and old positions far outside the old file are reached. What bounds the fuzzer's
// memory is what the process really holds: bzip2 data can expand some forty million fold, so
// a small input may ask for far more than the fuzzer's limit, and such a request ends that
// input here.
constexpr std::size_t kLiveBytesCap = std::size_t{512} << 20;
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
    try {
        lks::bsdiffApply(rest.substr(0, oldLength), rest.substr(oldLength));
    } catch (const lks::PatchError&) {
    } catch (const MemoryCapReached&) {
    }
    return 0;
}
