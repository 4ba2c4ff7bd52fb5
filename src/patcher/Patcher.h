#pragma once
// The patch run's shared state and operations: the mirror list, the patch manifest, the
// platform identifier, and the run that brings every file of this platform up to date.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"

namespace lks {

// Rebuilds MIRRORS from the primary source, the backup source or the built-in mirror.
// Throws when an entry is not an ASCII string.
void FetchMirrors();
// The list a mirror source's body holds, or why the body is no answer (not JSON, or JSON
// that is not an array).
Result<Json> readMirrorList(std::string_view body);
// The entries of a mirror list as base URLs; throws when an entry is not an ASCII string.
std::vector<std::string> mirrorUrls(const Json& list);
// Replaces MANIFEST with the fetched manifest; throws on any failure.
void FetchManifest();
// "win32", "win64", "darwin" or "linux2", derived anew at every call.
std::string getPlatform();

// What the platform identifier is derived from: the operating system and, on Windows, the
// name of the machine's own processor architecture ("AMD64", "x86", "ARM64").
struct PlatformFacts {
    enum class System { Windows, MacOS, Linux };
    System system = System::Linux;
    std::string architecture;
};
// For tests: getPlatform derives from these facts instead of this machine's (none: this
// machine's again). The `.use_32bit` marker is still looked for in the current directory.
void setPlatformFactsForTesting(std::optional<PlatformFacts> facts);

// Read access for the patch run and tests; written only by the fetches above (and the run's
// Flatpak step) while no run is active.
const std::vector<std::string>& MIRRORS();
const std::optional<Json>& MANIFEST();
// For tests: set the shared state directly.
void setMirrorsForTesting(std::vector<std::string> mirrors);
void setManifestForTesting(std::optional<Json> manifest);

using ProgressCallback = std::function<void(double percentage)>;
using FileCallback = std::function<void(const std::string& text)>;

// What a run left behind. A file counts as processed whatever its outcome, so the count alone
// cannot tell a run that left files out of date from one that did not.
struct PatchSummary {
    int total = 0;
    // The selected files that are not up to date (every mirror failed, a patch descriptor
    // that lacks a member, a failure that escaped the update), in the manifest's order.
    std::vector<std::string> notUpToDate;
    // Set when the run stopped before any file was updated (a manifest that is not an
    // object, a directory that cannot be made): the reason.
    std::optional<std::string> stoppedEarly;

    bool succeeded() const { return notUpToDate.empty() && !stoppedEarly; }
};

// Updates every selected file of MANIFEST under PatcherBaseDir, patchFileJobCount files at
// once, and reports "Updated %s of %s files" and the percentage every 0.1 s until all are
// processed. Returns in every case.
PatchSummary Patch(const ProgressCallback& progressCallback, const FileCallback& fileCallback);

// One line naming how many files, and the first few of them, a run left out of date.
std::string notUpToDateLine(const PatchSummary& summary);

// Makes the next run hash every game file instead of trusting the verified-state record.
// False when the record could not be removed.
bool verifyGameFilesOnNextRun();

// c + c // 2 workers for c logical processors; one when the system reports none.
unsigned patchWorkerCount(unsigned logicalProcessors);
// Files a run has under way at once, at least kFilesInFlight: a file waiting for its
// transfer holds a thread but no core (its hashing, decoding and patching take a CpuSlot),
// so the number of requests on the wire is not bound to the number of processors.
inline constexpr unsigned kFilesInFlight = 32;
unsigned patchFileJobCount(unsigned logicalProcessors);
// "Patcher-Worker-%d", the name shown wherever a worker is named.
std::string patchWorkerName(unsigned index);
// The same name within the 15 characters Linux allows a thread name.
std::string patchWorkerOsName(unsigned index);

// A manifest member name that stays inside the installation directory: relative, no drive,
// no ".." component.
bool isSafeManifestName(std::string_view name);
// Whether the entry's "only" list (or the default list when it has none) holds the platform.
bool isSelectedOnPlatform(const Json& entry, const std::string& platform);

} // namespace lks
