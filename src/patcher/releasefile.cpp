#include "patcher/releasefile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>

#include "codec/bsdiff.h"
#include "codec/bz2.h"
#include "codec/digest.h"
#include "platform/atomicfile.h"
#include "platform/console.h"

namespace lks {
namespace {

constexpr std::size_t kHashPrefix = 5;
constexpr std::size_t kReadPiece = std::size_t{1} << 20;

#ifdef _WIN32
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

std::string baseNameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::vector<std::string> ReleasePlan::outputPaths() const {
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
    for (const OlderCopy& copy : plan.olderCopies) {
        PlannedOlder item;
        File file = openForReading(copy.loc);
        if (!file) {
            plan.older.push_back(std::move(item));
            continue;
        }
        const Hashed hashed = hashFile(file.get(), copy.loc);
        item.hash = hashed.hash;
        if (item.hash == plan.hash) {
            item.outcome = OlderOutcome::SameAsCurrent;
        } else if (!seen.insert(item.hash).second) {
            item.outcome = OlderOutcome::AlreadyPatched;
        } else {
            const std::string patchName = baseName + "_" + item.hash.substr(0, kHashPrefix) +
                                          "_to_" + currentPrefix + ".patch.bin";
            item.path = directoryPart.empty() ? patchName : directoryPart + "/" + patchName;
            item.filename =
                directoryPart.empty() ? patchName : directoryPart + kGeneratorSeparator + patchName;
            if (const auto owner = pathOwners.find(item.path); owner != pathOwners.end()) {
                item.outcome = OlderOutcome::NameTaken;
                item.takenBy = owner->second;
            } else if (hashed.size >= kBsdiffMakeMaxSize || plan.size >= kBsdiffMakeMaxSize) {
                item.outcome = OlderOutcome::TooLarge;
            } else {
                item.outcome = OlderOutcome::Patch;
                pathOwners.emplace(item.path, item.hash);
            }
        }
        plan.older.push_back(std::move(item));
    }
    return plan;
}

Json publishRelease(const ReleasePlan& plan, const std::filesystem::path& outputRoot) {
    Json entry = Json::object();
    entry["hash"] = plan.hash;
    entry["dl"] = plan.compressedPath();
    entry["compHash"] = writeCompressedCopy(plan, outputRoot / plan.compressedPath());
    entry["patches"] = Json::object();

    const std::string currentPrefix = plan.hash.substr(0, kHashPrefix);
    Json& patches = entry["patches"];
    for (std::size_t i = 0; i < plan.older.size(); ++i) {
        const PlannedOlder& item = plan.older[i];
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
        case OlderOutcome::TooLarge:
            // Players on this version download the whole file instead.
            writeLine("Skipping patch of file " + plan.name + " from " + oldPrefix +
                      ": patches are made only between versions smaller than 2 GiB");
            break;
        case OlderOutcome::Patch: {
            writeLine("Diffing file " + plan.name + ": " + plan.olderCopies[i].installBase + "/" +
                      oldPrefix + " -> " + currentPrefix);
            std::string patch = bsdiffMake(readWhole(plan.olderCopies[i].loc), readWhole(plan.loc));
            const std::string patchHash = sha1Hex(patch);
            std::string compressedPatch = bz2Compress(patch, 9);
            patch = std::string();
            const std::string compPatchHash = sha1Hex(compressedPatch);
            writeWholeFile(outputRoot / item.path, compressedPatch);

            Json descriptor = Json::object();
            descriptor["filename"] = item.filename;
            descriptor["patchHash"] = patchHash;
            descriptor["compPatchHash"] = compPatchHash;
            patches[item.hash] = std::move(descriptor);
            break;
        }
        }
    }
    return entry;
}

} // namespace lks
