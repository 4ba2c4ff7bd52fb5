/*
 * Turns an exception_ptr into crash-report text. The type name comes from the dynamic type,
 * demangled and reduced to its last name. The message comes from rethrowing, and the trace comes
 * from frames recorded when the object was thrown, looked up by the thrown object's address.
 * writeCrashReport joins these into one report and writes it under a single mutex, first to
 * standard error and then to crash.txt.
 */
#include "platform/crashreport.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <typeinfo>
#include <vector>

#if defined(__GNUC__)
#include <cxxabi.h>
#endif

#include <boost/stacktrace.hpp>

#include "platform/demangle.h"
#include "platform/throwtrace.h"
#if defined(_WIN32)
#include "platform/windows/symbols.h"
#endif

namespace lks {
namespace {

// "lks::http::HttpError" -> "HttpError"; "ns::Box<ns::Thing>" -> "Box". Template arguments
// are dropped first so that a "::" inside them does not count.
std::string withoutNamespaces(const std::string& qualified) {
    std::string outer;
    int depth = 0;
    for (char c : qualified) {
        if (c == '<') {
            ++depth;
        } else if (c == '>') {
            // A stray '>' clamps the depth at zero instead of making it negative.
            depth = depth > 0 ? depth - 1 : 0;
        } else if (depth == 0) {
            outer += c;
        }
    }
    // With no "::" left, the name was unqualified and is returned whole.
    const auto last = outer.rfind("::");
    return last == std::string::npos ? outer : outer.substr(last + 2);
}

// Rethrowing enters a handler so the exception's type can be asked for. Without the GNU ABI call,
// only std::exception types are known and any other type gives nullptr.
const std::type_info* dynamicType(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (...) {
#if defined(__GNUC__)
        return abi::__cxa_current_exception_type();
#else
        try {
            throw;
        } catch (const std::exception& e) {
            return &typeid(e);
        } catch (...) {
            return nullptr;
        }
#endif
    }
}

// libstdc++ and libc++ both keep exactly the thrown object's address in an exception_ptr.
const void* thrownObject(const std::exception_ptr& failure) {
    // Build fails instead of reading the wrong bytes where exception_ptr is not pointer-sized.
    static_assert(sizeof(std::exception_ptr) == sizeof(void*));
    const void* object = nullptr;
    std::memcpy(&object, &failure, sizeof object);
    return object;
}

std::string describeFrame(const boost::stacktrace::frame& frame) {
    std::ostringstream entry;
    std::string function = frame.name();
    std::string file = frame.source_file();
    std::size_t line = frame.source_line();
#if defined(_WIN32)
    // The debugging engine reads no DWARF, which is what MinGW writes; debug-help may.
    if (file.empty()) {
        // Function name from debug-help is used only when it has one, but its file and line always
        // replace the empty ones.
        windows::FrameSymbol symbol = windows::lookUpFrame(frame.address());
        function = symbol.function.empty() ? function : symbol.function;
        file = symbol.file;
        line = symbol.line;
    }
#endif
    // The most detailed form available is chosen: file and line, then function name, then the bare
    // address.
    if (!file.empty()) {
        entry << "  File \"" << file << "\", line " << line << ", in "
              << (function.empty() ? "??" : function);
    } else if (!function.empty()) {
        entry << "  in " << function;
    } else {
        entry << "  at " << frame.address();
    }
    return entry.str();
}

std::mutex& reportMutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace

std::string failureTypeName(const std::exception_ptr& failure) {
    if (!failure) {
        return "";
    }
    // A nullptr type, from an exception not derived from std::exception on non-GNU builds, gives
    // an empty name.
    const std::type_info* type = dynamicType(failure);
    return type == nullptr ? "" : withoutNamespaces(demangle(type->name()));
}

std::string failureMessage(const std::exception_ptr& failure) {
    if (!failure) {
        return "";
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "";
    }
}

std::string failureTrace(const std::exception_ptr& failure) {
    if (!failure) {
        return "";
    }
    // Frames are recorded innermost first, so the loop walks them backwards.
    const std::vector<std::uintptr_t> frames = detail::throwSiteFrames(thrownObject(failure));
    std::string trace;
    // Outermost call first, the frame in which the failure arose last.
    for (auto address = frames.rbegin(); address != frames.rend(); ++address) {
        trace += describeFrame(boost::stacktrace::frame(reinterpret_cast<const void*>(*address)));
        trace += '\n';
    }
    return trace;
}

bool writeCrashReport(const std::exception_ptr& failure) {
    // The report is assembled before taking the lock, so the lock covers only the writing.
    std::string report = failureTypeName(failure) + ": " + failureMessage(failure) + "\n";
    report += failureTrace(failure);

    // The launcher thread and the window thread may both fail at once; one whole report wins.
    std::lock_guard lock(reportMutex());
    std::cerr << report << std::flush;
    // The file is truncated, so each report replaces the previous one.
    std::ofstream file("crash.txt", std::ios::out | std::ios::trunc);
    if (!file) {
        std::cerr << "Could not write crash.txt in the current directory" << std::endl;
        return false;
    }
    file << report;
    // Buffered output may only fail when flushed, so the stream is checked again after closing.
    file.close();
    if (!file) {
        std::cerr << "Could not write crash.txt in the current directory" << std::endl;
        return false;
    }
    return true;
}

} // namespace lks
