#pragma once
// Whole-file writes that never leave a cut file behind.

#include <filesystem>
#include <string_view>

namespace lks {

// Writes bytes to a new file beside path (readable and writable by the owner only), flushes
// it to disk and renames it over path, so that a crash, a kill or a full disk leaves either
// the old file or the new one. A file it replaces loses its wider permissions.
// Throws std::system_error.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

} // namespace lks
