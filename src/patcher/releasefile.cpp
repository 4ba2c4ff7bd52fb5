/*
 * Builds one game file's release in two passes. planRelease hashes the current file and each older
 * copy and decides, per copy, whether a patch is written and under which name, touching no disk.
 * publishRelease then follows that plan: it writes the bzip2 copy and each planned patch below the
 * output root and collects their hashes into a manifest entry. For each patch, choosePatchMethod
 * picks in-memory suffix sorting or streamed block matching from the two sizes and the memory
 * budget. Whole-file reads for hashing and compressing go through readPieces, 1 MiB at a time.
 */
#include "patcher/releasefile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "codec/bsdiff.h"
#include "codec/bsdiff_blocks.h"
#include "codec/bz2.h"
#include "codec/digest.h"
#include "patcher/readonlyfilesource.h"
#include "platform/atomicfile.h"
#include "platform/console.h"
#include "platform/memory.h"
#include "platform/readonlyfile.h"
#include "platform/scratchfile.h"

namespace lks {
namespace {

// Patch names carry only this many hex characters of each hash, so two distinct versions can share
// a name; planRelease records that as NameTaken.
constexpr std::size_t kHashPrefix = 5;
constexpr std::size_t kReadPiece = std::size_t{1} << 20;

#ifdef _WIN32
// Used only in the descriptor's filename; item.path always uses "/".
constexpr char kGeneratorSeparator = '\\';
#else
constexpr char kGeneratorSeparator = '/';
#endif

struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, Closer>;

File openForReading(const std::string& path) {
    std::error_code ignored;
    // An empty loc means the older release has no such file. That, or a path that is not a regular
    // file, returns null, which planRelease records as Unreadable rather than throwing.
    if (path.empty() || !std::filesystem::is_regular_file(path, ignored)) {
        return nullptr;
    }
    return File(std::fopen(path.c_str(), "rb"));
}

File openOrThrow(const std::string& path) {
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(path, ignored)) {
        throw std::runtime_error("'" + path + "' is not a regular file");
    }
    // errno is cleared so a value left from an earlier call is not reported. EIO is used when
    // fopen sets none.
    errno = 0;
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        throw std::runtime_error("Cannot open '" + path +
                                 "' for reading: " + systemErrorText(errno ? errno : EIO));
    }
    return file;
}

// Hands the file to onPiece in pieces, so that no size of file is ever held whole.
template <typename OnPiece>
std::uint64_t readPieces(std::FILE* file, const std::string& path, OnPiece onPiece) {
    std::string buffer(kReadPiece, '\0');
    std::uint64_t total = 0;
    for (;;) {
        errno = 0;
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file);
        if (got > 0) {
            onPiece(std::string_view(buffer.data(), got));
            total += got;
        }
        // A short read means either end of file or an error. ferror tells them apart, so a read
        // error is thrown rather than returned as a shorter total.
        if (got < buffer.size()) {
            if (std::ferror(file)) {
                throw std::runtime_error(systemErrorText(errno ? errno : EIO) + ": '" + path + "'");
            }
            return total;
        }
    }
}

std::string readWhole(const std::string& path) {
    File file = openOrThrow(path);
    std::string contents;
    readPieces(file.get(), path, [&](std::string_view piece) { contents.append(piece); });
    return contents;
}

struct Hashed {
    std::string hash;
    std::uint64_t size = 0;
};

// The hash and the size come from the same single pass over the file.
Hashed hashFile(std::FILE* file, const std::string& path) {
    Sha1 digest;
    const std::uint64_t size =
        readPieces(file, path, [&](std::string_view piece) { digest.update(piece); });
    return {digest.hexDigest(), size};
}

void writeWholeFile(const std::filesystem::path& path, std::string_view contents) {
    std::filesystem::create_directories(path.parent_path());
    writeFileAtomically(path, contents);
}

// Compresses the current file straight into its published copy; returns the copy's hash.
std::string writeCompressedCopy(const ReleasePlan& plan, const std::filesystem::path& target) {
    std::filesystem::create_directories(target.parent_path());
    AtomicFile out(target);
    if (!out.open()) {
        throw std::runtime_error("Cannot write " + *out.openError());
    }
    // The compressed bytes are hashed as they pass to out, so the copy is never read back to hash
    // it.
    Sha1 digest;
    Bz2StreamCompressor compressor([&](std::string_view piece) {
        digest.update(piece);
        out.write(piece);
    });
    File in = openOrThrow(plan.loc);
    readPieces(in.get(), plan.loc, [&](std::string_view piece) { compressor.feed(piece); });
    compressor.finish();
    out.commit();
    return digest.hexDigest();
}

struct PatchHashes {
    std::string patch;
    std::string compressed;
};

// Publishes a patch as a bzip2-compressed file; the hashes of the patch and of that file.
PatchHashes writeSortedPatch(const std::string& oldPath, const std::string& newPath,
                             const std::filesystem::path& target) {
    // Holds both versions and the patch in memory together, which is what suffixSortMemory budgets
    // for.
    std::string patch = bsdiffMake(readWhole(oldPath), readWhole(newPath));
    PatchHashes hashes{sha1Hex(patch), {}};
    std::string compressedPatch = bz2Compress(patch, 9);
    // Assigning an empty string frees the plain patch's buffer, so it is not held while the
    // compressed copy is hashed and written.
    patch = std::string();
    hashes.compressed = sha1Hex(compressedPatch);
    writeWholeFile(target, compressedPatch);
    return hashes;
}

void openReadOnlyOrThrow(ReadOnlyFile& file, const std::string& path) {
    if (!file.open(path)) {
        throw std::runtime_error("Cannot open '" + path + "' for reading: " + *file.openError());
    }
}

// A block of a patch made by matching blocks waits in a scratch file beside the patch, on the
// disk that takes the release.
class ScratchFileSpill : public BsdiffSpill {
public:
    // Fails in the constructor, so bsdiffMakeByBlocks gets a PatchError instead of a spill that
    // cannot store anything.
    explicit ScratchFileSpill(const std::filesystem::path& folder) {
        if (!file_.open(folder)) {
            fail(*file_.openError());
        }
    }
    void append(std::string_view bytes) override {
        // Disk errors become PatchError carrying the reason, so the caller sees one kind of error
        // for any failed spill.
        try {
            file_.append(bytes.data(), bytes.size());
        } catch (const std::system_error& error) {
            fail(error.code().message());
        }
    }
    // Replays the spilled bytes to sink in the order they were appended, 4 MiB at a time. The last
    // piece is what remains: 10 MiB goes out as 4, 4 and 2.
    void giveBack(const BsdiffSink& sink) override {
        std::vector<char> piece(std::size_t{4} << 20);
        for (std::uint64_t at = 0; at < file_.size();) {
            const auto count =
                static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), file_.size() - at));
            try {
                file_.readAt(at, piece.data(), count);
            } catch (const std::system_error& error) {
                fail(error.code().message());
            }
            sink(std::string_view(piece.data(), count));
            at += count;
        }
    }

private:
    [[noreturn]] static void fail(const std::string& reason) {
        throw PatchError("Cannot keep a block of the patch in a temporary file: " + reason);
    }

    ScratchFile file_;
};

// The same, with both versions streamed: the patch is hashed and compressed as it is made.
PatchHashes writeBlockPatch(const std::string& oldPath, const std::string& newPath,
                            std::size_t blockSize, const std::filesystem::path& target) {
    ReadOnlyFile oldFile;
    ReadOnlyFile newFile;
    openReadOnlyOrThrow(oldFile, oldPath);
    openReadOnlyOrThrow(newFile, newPath);
    ReadOnlyFileSource oldSource(oldFile);
    ReadOnlyFileSource newSource(newFile);

    std::filesystem::create_directories(target.parent_path());
    AtomicFile out(target);
    if (!out.open()) {
        throw std::runtime_error("Cannot write " + *out.openError());
    }
    // patchDigest sees the patch before compression and compressedDigest sees the bytes written,
    // matching the descriptor's patchHash and compPatchHash.
    Sha1 patchDigest;
    Sha1 compressedDigest;
    Bz2StreamCompressor compressor([&](std::string_view piece) {
        compressedDigest.update(piece);
        out.write(piece);
    });
    // Each spill the block matcher asks for gets its own ScratchFileSpill in this folder.
    const std::filesystem::path folder = target.parent_path();
    bsdiffMakeByBlocks(
        oldSource, newSource, blockSize,
        [&folder] { return std::make_unique<ScratchFileSpill>(folder); },
        [&](std::string_view piece) {
            patchDigest.update(piece);
            compressor.feed(piece);
        });
    compressor.finish();
    out.commit();
    return {patchDigest.hexDigest(), compressedDigest.hexDigest()};
}

std::string baseNameOf(const std::string& path) {
    // Splits on "/" only, the separator of manifest names and of item.path.
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// Measured: a pair of 48 MiB versions peaks at 340 MiB while suffix sorting (both versions,
// the sorter's index of the older one, the diff and extra blocks, their compressed copies).
std::uint64_t suffixSortMemory(std::uint64_t oldSize, std::uint64_t newSize) {
    // Example: two 48 MiB versions give 5×48 + 3×48 = 384 MiB, above the 340 MiB measured.
    return 5 * oldSize + 3 * newSize;
}

PatchChoice choosePatchMethod(std::uint64_t oldSize, std::uint64_t newSize,
                              std::uint64_t memoryBudget) {
    // When it fits, suffix sorting is chosen with a block size of 0.
    if (suffixSortMemory(oldSize, newSize) <= memoryBudget) {
        return {PatchMethod::SuffixSort, 0};
    }
    // Beside the index: the buffers of the two versions and the four compressors.
    constexpr std::uint64_t kBuffers = std::uint64_t{40} << 20;
    // Example: a 1 GiB budget leaves 984 MiB for the index. A budget at or under 40 MiB leaves 0.
    const std::uint64_t forIndex = memoryBudget > kBuffers ? memoryBudget - kBuffers : 0;
    return {PatchMethod::BlockMatch, diffBlockWithin(oldSize, forIndex)};
}

std::vector<std::string> ReleasePlan::outputPaths() const {
    // The compressed copy comes first, then one path per Patch outcome. Every other outcome writes
    // nothing.
    std::vector<std::string> paths{compressedPath()};
    for (const PlannedOlder& item : older) {
        if (item.outcome == OlderOutcome::Patch) {
            paths.push_back(item.path);
        }
    }
    return paths;
}

ReleasePlan planRelease(std::string name, std::string loc, std::vector<OlderCopy> olderCopies) {
    std::error_code ignored;
    if (!std::filesystem::exists(loc, ignored)) {
        writeLine("Current version of file " + name +
                  " does not exist, aborting! You should've told me this file isn't managed "
                  "any more :(");
        // std::_Exit neither flushes nor runs handlers, so fflush(nullptr) pushes out every output
        // stream first.
        std::fflush(nullptr);
        // Other files may be planned on other threads: end without running static destructors
        // under them.
        std::_Exit(1);
    }
    ReleasePlan plan;
    plan.name = std::move(name);
    plan.loc = std::move(loc);
    plan.olderCopies = std::move(olderCopies);
    {
        // The current file is closed at the end of this block, before any older copy is opened.
        File current = openOrThrow(plan.loc);
        Hashed hashed = hashFile(current.get(), plan.loc);
        plan.hash = std::move(hashed.hash);
        plan.size = hashed.size;
    }

    const std::size_t slash = plan.name.rfind('/');
    const std::string directoryPart = slash == std::string::npos ? "" : plan.name.substr(0, slash);
    const std::string baseName = baseNameOf(plan.name);
    const std::string currentPrefix = plan.hash.substr(0, kHashPrefix);
    std::set<std::string> seen;
    std::map<std::string, std::string> pathOwners;
    // Every older copy adds exactly one PlannedOlder, unreadable ones included. That keeps older
    // index-aligned with olderCopies, which publishRelease relies on.
    for (const OlderCopy& copy : plan.olderCopies) {
        PlannedOlder item;
        File file = openForReading(copy.loc);
        if (!file) {
            plan.older.push_back(std::move(item));
            continue;
        }
        const Hashed hashed = hashFile(file.get(), copy.loc);
        item.hash = hashed.hash;
        item.size = hashed.size;
        // The order of checks matters: equal to the current file first, then repeats among older
        // copies (the first keeps the patch), then name clashes. Example: hashes A, A, B, where B
        // shares A's first five characters, give Patch, AlreadyPatched, then NameTaken with
        // takenBy A.
        if (item.hash == plan.hash) {
            item.outcome = OlderOutcome::SameAsCurrent;
        } else if (!seen.insert(item.hash).second) {
            item.outcome = OlderOutcome::AlreadyPatched;
        } else {
            // Example: name "data/x.pak", an older hash starting abcde and a current one starting
            // 12345 give the path "data/x.pak_abcde_to_12345.patch.bin".
            const std::string patchName = baseName + "_" + item.hash.substr(0, kHashPrefix) +
                                          "_to_" + currentPrefix + ".patch.bin";
            item.path = directoryPart.empty() ? patchName : directoryPart + "/" + patchName;
            item.filename =
                directoryPart.empty() ? patchName : directoryPart + kGeneratorSeparator + patchName;
            if (const auto owner = pathOwners.find(item.path); owner != pathOwners.end()) {
                item.outcome = OlderOutcome::NameTaken;
                item.takenBy = owner->second;
            } else {
                item.outcome = OlderOutcome::Patch;
                pathOwners.emplace(item.path, item.hash);
            }
        }
        plan.older.push_back(std::move(item));
    }
    return plan;
}

Json publishRelease(const ReleasePlan& plan, const std::filesystem::path& outputRoot,
                    std::optional<std::uint64_t> patchMemory) {
    // Without patchMemory, free memory is read once and used for every patch of this file.
    const std::uint64_t memory = patchMemory ? *patchMemory : availableMemory();
    Json entry = Json::object();
    entry["hash"] = plan.hash;
    entry["dl"] = plan.compressedPath();
    // The compressed copy is written before any patch.
    entry["compHash"] = writeCompressedCopy(plan, outputRoot / plan.compressedPath());
    entry["patches"] = Json::object();

    const std::string currentPrefix = plan.hash.substr(0, kHashPrefix);
    Json& patches = entry["patches"];
    for (std::size_t i = 0; i < plan.older.size(); ++i) {
        const PlannedOlder& item = plan.older[i];
        // For Unreadable copies the hash is empty and so is this prefix; it is only printed for
        // other outcomes.
        const std::string oldPrefix = item.hash.substr(0, kHashPrefix);
        switch (item.outcome) {
        case OlderOutcome::Unreadable:
            // The trace an older release without the file leaves.
            writeLine("");
            break;
        case OlderOutcome::SameAsCurrent:
        case OlderOutcome::AlreadyPatched:
            break;
        case OlderOutcome::NameTaken:
            // Writing it would break the patch already listed under that name; players on
            // this version download the whole file instead.
            writeLine("Skipping patch of file " + plan.name + " from " + oldPrefix +
                      ": its file name " + baseNameOf(item.path) + " is taken by the patch from " +
                      item.takenBy);
            break;
        case OlderOutcome::Patch: {
            // olderCopies[i] is the copy that older[i] was planned from, by planRelease's
            // one-to-one order.
            writeLine("Diffing file " + plan.name + ": " + plan.olderCopies[i].installBase + "/" +
                      oldPrefix + " -> " + currentPrefix);
            // The choice is made per patch from that older copy's size, so one file can mix both
            // methods across older versions.
            const PatchChoice choice = choosePatchMethod(item.size, plan.size, memory);
            const PatchHashes hashes =
                choice.method == PatchMethod::SuffixSort
                    ? writeSortedPatch(plan.olderCopies[i].loc, plan.loc, outputRoot / item.path)
                    : writeBlockPatch(plan.olderCopies[i].loc, plan.loc, choice.blockSize,
                                      outputRoot / item.path);

            Json descriptor = Json::object();
            descriptor["filename"] = item.filename;
            descriptor["patchHash"] = hashes.patch;
            descriptor["compPatchHash"] = hashes.compressed;
            // Keyed by the full older hash. AlreadyPatched copies have no entry of their own,
            // since they share this hash.
            patches[item.hash] = std::move(descriptor);
            break;
        }
        }
    }
    return entry;
}

} // namespace lks
