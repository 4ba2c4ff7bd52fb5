#include "patcher/ManagedFile.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "codec/bsdiff.h"
#include "codec/digest.h"
#include "launcher/settings.h"
#include "patcher/cpuslots.h"
#include "patcher/diskguard.h"
#include "patcher/freshdownload.h"
#include "patcher/gamefilewrite.h"
#include "patcher/testpoints.h"
#include "platform/atomicfile.h"
#include "platform/console.h"

namespace lks {
namespace {

// Small enough that a piece is still in the core's cache when SHA-1 reads it after the copy.
constexpr std::size_t kHashPieceSize = std::size_t{256} << 10;
constexpr std::size_t kGrowthStep = std::size_t{1} << 20;

// Hashing reuses one buffer per worker: touching fresh memory for every file costs more than
// the hashing of a small file.
std::vector<char>& hashBuffer() {
    thread_local std::vector<char> buffer(kHashPieceSize);
    return buffer;
}

std::string readFailureText(int error, const std::string& path) {
    return systemErrorText(error) + ": '" + path + "'";
}

// A descriptor's hash that is there but malformed; a missing one is the mirrors' to refuse.
std::optional<std::string> malformedPatchHash(const Json& patch) {
    for (const char* member : {"patchHash", "compPatchHash"}) {
        const auto found = patch.find(member);
        if (found != patch.end() && found->is_string() &&
            !isContentHash(found->get_ref<const std::string&>())) {
            return member;
        }
    }
    return std::nullopt;
}

std::string malformedText(const std::string& field) {
    return "the manifest's " + field + " is not 40 hexadecimal digits";
}

bool isEmptyDescriptor(const Json& value) {
    return value.is_null() ||
           ((value.is_object() || value.is_array() || value.is_string()) && value.empty());
}

} // namespace

ManagedFile::ManagedFile(std::string name_, std::optional<std::string> installBase_,
                         std::optional<std::string> hash_, std::optional<std::string> compHash_,
                         std::optional<std::string> dl_)
    : name(std::move(name_)), installBase(std::move(installBase_)) {
    if (installBase && !installBase->empty()) {
        loc = joinPath(*installBase, name);
        ensureDirectoriesExist();
    }
    hash = std::move(hash_);
    compHash = std::move(compHash_);
    dl = dl_ && !dl_->empty() ? *dl_ : name;
}

std::vector<std::string> perFileMirrorList(const std::vector<std::string>& urls) {
    std::vector<std::string> mirrors;
    mirrors.reserve(urls.size());
    for (const std::string& url : urls) {
        mirrors.push_back(!url.empty() && url.back() != '/' ? url + "/" : url);
    }
    return mirrors;
}

bool ManagedFile::update(const std::vector<std::string>& urls, const Json* patches) {
    if (loc.empty()) {
        throw std::runtime_error("Cannot update a ManagedFile that has no filesystem location");
    }
    if (!hash || hash->empty()) {
        throw std::runtime_error("Cannot update a ManagedFile that doesn't know its hash");
    }
    // Checked before anything is asked or written: a hash names the kept copy's file.
    if (!isContentHash(*hash)) {
        throw std::runtime_error(malformedText("hash"));
    }
    if (compHash && !compHash->empty() && !isContentHash(*compHash)) {
        throw std::runtime_error(malformedText("compHash"));
    }
    std::vector<std::string> mirrors = perFileMirrorList(urls);

    std::error_code ignored;
    if (!std::filesystem::exists(loc, ignored)) {
        writeLine("File did not exist, downloading fresh...");
        return obtainFresh(mirrors);
    }
    const std::string localHash = currentHash();
    if (localHash == *hash) {
        writeLine("File is up to date.");
        dropKeptCopy();
        return true;
    }
    const std::optional<Json> patch = getPatch(patches, localHash);
    if (patch && patch->is_object()) {
        if (const std::optional<std::string> field = malformedPatchHash(*patch)) {
            throw std::runtime_error(malformedText(*field));
        }
    }
    if (!patch) {
        writeLine("No patch found! Downloading fresh...");
        return obtainFresh(mirrors);
    }
    writeLine("Patch located! Patching...");
    try {
        if (doPatch(*patch, mirrors)) {
            writeLine("Patched file.");
            dropKeptCopy();
            return true;
        }
    } catch (const NotEnoughDiskSpace& full) {
        // The whole file would need the same room: nothing to try at a mirror.
        writeLine(diskShortageLine(name, full.shortage));
        return false;
    } catch (const GameFileNotWritten& failure) {
        // The patched contents were right; a fresh copy would meet the same disk.
        writeLine(gameFileNotWrittenLine(name, failure.what()));
        return false;
    }
    writeLine("Patching failed! Downloading fresh...");
    return obtainFresh(mirrors);
}

std::optional<Json> ManagedFile::getPatch(const Json* patches) {
    return getPatch(patches, currentHash());
}

std::optional<Json> ManagedFile::getPatch(const Json* patches, const std::string& localHash) const {
    if (!patches || !patches->is_object()) {
        return std::nullopt;
    }
    const auto found = patches->find(localHash);
    if (found == patches->end() || isEmptyDescriptor(*found)) {
        return std::nullopt;
    }
    return *found;
}

Result<void> ManagedFile::doPatch(const Json& patch, std::vector<std::string>& urls) {
    std::optional<std::string> patchData = downloadPatch(patch, urls);
    if (!patchData) {
        return fail("Error in procuring patch");
    }
    try {
        // The new contents are written beside the old ones before they replace them.
        DiskSpaceGuard disk(std::filesystem::path(loc).parent_path());
        if (std::optional<DiskShortage> full = disk.beforeWriting(bsdiffNewSize(*patchData))) {
            throw NotEnoughDiskSpace(*full);
        }
        std::string newContents;
        {
            std::string oldContents = getContents();
            CpuSlot slot;
            newContents = bsdiffApply(oldContents, *patchData);
        }
        patchData.reset();
        std::string newHash;
        {
            CpuSlot slot;
            newHash = sha1Hex(newContents);
        }
        if (newHash != *hash) {
            return fail(
                "In-memory patch did not have correct hash after patching! Patching failed!");
        }
        replaceContents(newContents);
        return {};
    } catch (const NotEnoughDiskSpace&) {
        throw;
    } catch (const GameFileNotWritten&) {
        throw;
    } catch (const std::exception& failure) {
        return fail(failure.what());
    }
}

void ManagedFile::replaceContents(const std::string& contents) {
    AtomicFile replacement(loc);
    if (!replacement.open()) {
        writeLine("");
        throw GameFileNotWritten(*replacement.openError());
    }
    try {
        replacement.write(contents);
    } catch (const std::exception& failure) {
        throw GameFileNotWritten(failure.what());
    }
    if (std::optional<std::string> refused = replacement.targetWriteError()) {
        writeLine("");
        throw GameFileNotWritten(*refused);
    }
    testPoint(moments::kPatchedWritten);
    try {
        replacement.commit();
    } catch (const std::exception& failure) {
        throw GameFileNotWritten(failure.what());
    }
}

void ManagedFile::dropKeptCopy() {
    // A run killed after the rename left the copy the file came from; only this file's
    // update would ever look at it.
    if (compHash && isContentHash(*compHash)) {
        std::error_code ignored;
        std::filesystem::remove(partialCopyPath(loc, *compHash), ignored);
    }
}

FilePtr ManagedFile::openForReading() {
    if (loc.empty()) {
        throw std::runtime_error(
            "Cannot read contents of a ManagedFile that has no filesystem location");
    }
    FilePtr file = _getFile("rb");
    if (!file) {
        throw std::runtime_error("Cannot open '" + loc + "' for reading");
    }
    return file;
}

std::string ManagedFile::getContents() {
    FilePtr file = openForReading();
    // Read straight into the result: one pass over fresh memory instead of two.
    std::string contents;
    std::error_code sizeError;
    const auto expected = std::filesystem::file_size(loc, sizeError);
    if (!sizeError) {
        contents.resize(expected);
    }
    std::size_t filled = 0;
    while (true) {
        if (filled == contents.size()) {
            contents.resize(filled + kGrowthStep);
        }
        errno = 0;
        const std::size_t wanted = contents.size() - filled;
        const std::size_t got = std::fread(contents.data() + filled, 1, wanted, file.get());
        filled += got;
        if (got < wanted) {
            if (std::ferror(file.get())) {
                throw std::runtime_error(readFailureText(errno ? errno : EIO, loc));
            }
            contents.resize(filled);
            return contents;
        }
    }
}

std::string ManagedFile::currentHash() {
    FilePtr file = openForReading();
    // Our own buffer does the buffering: stdio's would only add a copy.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    std::vector<char>& buffer = hashBuffer();
    Sha1 digest;
    // One turn at a core for the whole file: a patch run keeps dozens of workers, and taking
    // turns piece by piece made every piece a thread switch with a cold cache (a verify run
    // took a third longer than with the file in one go).
    CpuSlot slot;
    while (true) {
        errno = 0;
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
        digest.update(buffer.data(), got);
        if (got < buffer.size()) {
            if (std::ferror(file.get())) {
                throw std::runtime_error(readFailureText(errno ? errno : EIO, loc));
            }
            return digest.hexDigest();
        }
    }
}

FilePtr ManagedFile::_getFile(const char* flags) {
    std::FILE* file = loc.empty() ? nullptr : std::fopen(loc.c_str(), flags);
    if (!file) {
        writeLine("");
    }
    return FilePtr(file);
}

void ManagedFile::ensureDirectoriesExist() {
    if (!installBase || installBase->empty()) {
        return;
    }
    std::string path = *installBase;
    std::size_t start = 0;
    for (std::size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', start)) {
        path = joinPath(path, name.substr(start, slash - start));
        start = slash + 1;
        if (!std::filesystem::is_directory(path)) {
            std::filesystem::create_directories(path);
        }
    }
}

} // namespace lks
