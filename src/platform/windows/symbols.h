#pragma once
// Names for the addresses of a crash trace on Windows, through the debug-help library. The
// debugging engine that Boost.Stacktrace asks reads only the Microsoft debug format; MinGW
// writes DWARF, which Wine's debug-help reads (function, file and line), while Windows' own
// gives at most the names a module exports. Windows only.

#include <cstddef>
#include <string>

namespace lks::windows {

struct FrameSymbol {
    std::string function;
    std::string file;
    std::size_t line = 0;
};

// What the debug-help library knows of a return address; empty members where it knows nothing.
FrameSymbol lookUpFrame(const void* returnAddress);

} // namespace lks::windows
