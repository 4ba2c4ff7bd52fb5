#pragma once
// Type and function names as a reader writes them, for crash reports.

#include <cstdlib>
#include <string>

#if defined(__GNUC__)
#include <cxxabi.h>
#endif

namespace lks {

// The readable form of a mangled name, or the name as given when it cannot be read.
inline std::string demangle(const char* name) {
#if defined(__GNUC__)
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status == 0 && readable != nullptr) {
        std::string result(readable);
        std::free(readable);
        return result;
    }
#endif
    return name;
}

} // namespace lks
