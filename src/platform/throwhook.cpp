// Interposes __cxa_throw, the throw entry point of the Itanium C++ ABI runtimes (libstdc++ on
// Linux and with MinGW on Windows, libc++abi on macOS): every throw records the thrower's
// stack before the runtime unwinds it. The record is keyed by the thrown object and dropped
// when the runtime destroys the object, which we learn by handing the runtime our own
// destructor that forwards to the original one. The registry is process-wide because an
// exception_ptr may be rethrown or reported on another thread than the one that threw it.
//
// Linux and macOS: our definition of __cxa_throw comes first and finds the runtime's with
// dlsym. Windows (MinGW): the link wraps __cxa_throw (-Wl,--wrap=__cxa_throw), so every throw
// in our code comes here and the runtime's is __real___cxa_throw.

#include "platform/throwtrace.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include <algorithm>
#include <mutex>
#include <typeinfo>
#include <unordered_map>

#include <boost/stacktrace.hpp>

namespace lks::detail {
namespace {

using Destructor = void (*)(void*);
using CxaThrow = void (*)(void*, void*, Destructor);

// Deep recursion would otherwise make every throw expensive and every record large.
constexpr std::size_t kMaxFrames = 128;

struct ThrowRecord {
    std::vector<std::uintptr_t> frames;
    Destructor destroy = nullptr;
};

std::mutex& registryMutex() {
    static std::mutex mutex;
    return mutex;
}

std::unordered_map<const void*, ThrowRecord>& registry() {
    static auto* records = new std::unordered_map<const void*, ThrowRecord>();
    return *records;
}

// Set while a throw is being recorded, so that a failure inside the recording (an
// allocation) is thrown plainly instead of recursing into the hook.
thread_local bool recording = false;

void destroyAndForget(void* object) {
    Destructor destroy = nullptr;
    {
        std::lock_guard lock(registryMutex());
        auto& records = registry();
        if (auto found = records.find(object); found != records.end()) {
            destroy = found->second.destroy;
            records.erase(found);
        }
    }
    if (destroy != nullptr) {
        destroy(object);
    }
}

#if !defined(_WIN32)
CxaThrow runtimeThrow() {
    static const auto real = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
    return real;
}
#endif

// `throwSite` is the hook's return address, in the function that threw.
__attribute__((noinline)) Destructor recordThrow(void* object, Destructor destroy,
                                                 const void* throwSite) {
    if (recording) {
        return destroy;
    }
    recording = true;
    try {
        // Skip this function and the hook itself: the first frame is the throw site.
        const boost::stacktrace::stacktrace trace(2, kMaxFrames);
        ThrowRecord record;
        record.frames.reserve(trace.size());
        for (const boost::stacktrace::frame& frame : trace) {
            record.frames.push_back(reinterpret_cast<std::uintptr_t>(frame.address()));
        }
        // How many frames the capture itself adds differs by backend (the debugging engine's
        // on Windows adds one more): whatever lies above the throw site goes.
        const auto site = std::find(record.frames.begin(), record.frames.end(),
                                    reinterpret_cast<std::uintptr_t>(throwSite));
        if (site != record.frames.end()) {
            record.frames.erase(record.frames.begin(), site);
        }
        record.destroy = destroy;
        std::lock_guard lock(registryMutex());
        registry()[object] = std::move(record);
        destroy = &destroyAndForget;
    } catch (...) {
        // Without a record the exception is reported without its throw site.
    }
    recording = false;
    return destroy;
}

} // namespace

std::vector<std::uintptr_t> throwSiteFrames(const void* thrownObject) {
    std::lock_guard lock(registryMutex());
    const auto& records = registry();
    if (auto found = records.find(thrownObject); found != records.end()) {
        return found->second.frames;
    }
    return {};
}

} // namespace lks::detail

#if defined(_WIN32)
extern "C" [[noreturn]] void __real___cxa_throw(void* object, void* type, void (*destroy)(void*));

extern "C" [[noreturn]] void __wrap___cxa_throw(void* object, void* type, void (*destroy)(void*)) {
    destroy = lks::detail::recordThrow(object, destroy, __builtin_return_address(0));
    __real___cxa_throw(object, type, destroy);
}
#else
// The runtime's declaration names std::type_info; gcc's own implicit one, which any throw
// expression in this unit brings in, uses void*, while clang takes the runtime's declaration
// from <cxxabi.h>. Either way it is the same entry point.
#if defined(__clang__)
using CxaThrowType = std::type_info;
#else
using CxaThrowType = void;
#endif
// The GNU spelling of noreturn: the standard one may not follow an earlier declaration.
extern "C" __attribute__((noreturn)) void __cxa_throw(void* object, CxaThrowType* type,
                                                      void (*destroy)(void*)) {
    const auto real = lks::detail::runtimeThrow();
    destroy = lks::detail::recordThrow(object, destroy, __builtin_return_address(0));
    real(object, type, destroy);
    __builtin_unreachable();
}
#endif
