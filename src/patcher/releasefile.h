#pragma once
// The release side of one game file: its compressed copy, one patch from each distinct older
// version, and its manifest entry. Planned from the content hashes first, so that a release
// tool can check every output path before anything is written, then written. Files are
// streamed wherever the format allows, so their size is never held in memory at once; a patch
// by suffix sorting holds both versions, and is made only where that fits the memory allowed.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "codec/json.h"

namespace lks {

// The same file in an older release. It is only ever read: nothing is created in its tree.
struct OlderCopy {
    std::string installBase; // the older release's root
    std::string loc;         // installBase joined with the file's name; empty for none
};

// What becomes of one older copy.
enum class OlderOutcome {
    Unreadable,     // missing, not a file, or cannot be opened: no patch
    SameAsCurrent,  // no patch leads from a version to itself
    AlreadyPatched, // an earlier older copy has the same contents
    NameTaken,      // its patch file name (five-character hash prefixes) is another's
    Patch,
};

struct PlannedOlder {
    OlderOutcome outcome = OlderOutcome::Unreadable;
    std::string hash;
    std::uint64_t size = 0;
    std::string takenBy;  // NameTaken: the older hash whose patch has the name
    std::string path;     // the patch file, relative to the output root, "/" between parts
    std::string filename; // the descriptor's "filename"
};

struct ReleasePlan {
    std::string name; // manifest name, "/" between components
    std::string loc;  // the current file
    std::string hash;
    std::uint64_t size = 0;
    std::vector<OlderCopy> olderCopies;
    std::vector<PlannedOlder> older; // one per older copy, in the same order

    // The compressed copy, relative to the output root.
    std::string compressedPath() const { return name + ".bz2"; }
    // Every file the plan writes, relative to the output root.
    std::vector<std::string> outputPaths() const;
};

// Hashes the current file and every older copy; writes nothing, creates nothing and prints
// nothing. When the current file does not exist, writes the line of a vanished file and ends
// the process with status 1. Throws when a file that exists cannot be read.
ReleasePlan planRelease(std::string name, std::string loc, std::vector<OlderCopy> olderCopies);

// How a patch is made. Suffix sorting finds every shared stretch, however short, but holds
// both versions and an index several times the older one's size, and indexes less than 2 GiB.
// Block matching indexes the older version's blocks in a table sized to the memory allowed and
// streams both versions, so it serves any size, but finds only stretches of at least a block.
enum class PatchMethod { SuffixSort, BlockMatch };

struct PatchChoice {
    PatchMethod method = PatchMethod::SuffixSort;
    std::size_t blockSize = 0; // BlockMatch: the block
};

// Memory suffix sorting takes for a patch between versions of these sizes.
std::uint64_t suffixSortMemory(std::uint64_t oldSize, std::uint64_t newSize);

// Suffix sorting where the sorter can index both versions within memoryBudget, else block
// matching with the smallest block whose index fits it.
PatchChoice choosePatchMethod(std::uint64_t oldSize, std::uint64_t newSize,
                              std::uint64_t memoryBudget);

// Writes the compressed copy and the patches of the plan below outputRoot (creating the
// directories they need) and returns the manifest entry. Writes a line for each patch made or
// skipped, and an empty line for each older copy that could not be read. Each patch is made
// within patchMemory bytes (by default the memory the machine has free).
Json publishRelease(const ReleasePlan& plan, const std::filesystem::path& outputRoot,
                    std::optional<std::uint64_t> patchMemory = std::nullopt);

} // namespace lks
