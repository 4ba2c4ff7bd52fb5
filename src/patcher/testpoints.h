#pragma once
// Named moments of a file's update where a kill does the most harm: after the last byte of a
// copy arrived, once the new contents are written but not yet in place, once they are in
// place but the kept copy not yet dropped. A test that kills the patcher must hit them on
// purpose, not by luck; it installs a handler that stops the process there. The launcher
// installs none, and each moment then costs one atomic load.

namespace lks {

using TestPointHandler = void (*)(const char* moment);

void setTestPointHandler(TestPointHandler handler);

// Calls the installed handler, if any, with the moment's name.
void testPoint(const char* moment);

namespace moments {
// The last byte of a copy kept on disk arrived; nothing is checked yet.
inline constexpr const char* kKeptCopyWhole = "kept-copy-whole";
// A downloaded file's new contents are written and checked, not yet renamed into place.
inline constexpr const char* kCopyWritten = "copy-written";
// They are in place; the kept copy they came from is still on disk.
inline constexpr const char* kKeptCopyInPlace = "kept-copy-in-place";
// A patched file's new contents are written, not yet renamed into place.
inline constexpr const char* kPatchedWritten = "patched-written";
} // namespace moments

} // namespace lks
