#pragma once
// The patch run's shared state and operations: the mirror list, the patch manifest, the
// platform identifier, and the run that brings every file of this platform up to date.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace lks {

// Rebuilds MIRRORS from the primary source, the backup source or the built-in mirror.
// Throws when an entry is not an ASCII string.
void FetchMirrors();
// Replaces MANIFEST with the fetched manifest; throws on any failure.
void FetchManifest();
// "win32", "win64", "darwin" or "linux2", derived anew at every call.
std::string getPlatform();

// Read access for the patch run and tests; written only by the fetches above (and the run's
// Flatpak step) while no run is active.
const std::vector<std::string>& MIRRORS();
const std::optional<Json>& MANIFEST();
// For tests: set the shared state directly.
void setMirrorsForTesting(std::vector<std::string> mirrors);
void setManifestForTesting(std::optional<Json> manifest);

using ProgressCallback = std::function<void(double percentage)>;
using FileCallback = std::function<void(const std::string& text)>;

// Updates every selected file of MANIFEST under PatcherBaseDir with c + c // 2 workers and
// reports "Updated %s of %s files" and the percentage every 0.1 s until all are processed.
// Returns in every case.
void Patch(const ProgressCallback& progressCallback, const FileCallback& fileCallback);

} // namespace lks
