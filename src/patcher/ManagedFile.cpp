#include "patcher/ManagedFile.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "codec/bsdiff.h"
#include "codec/digest.h"
#include "config/settings.h"
#include "patcher/cpuslots.h"
#include "patcher/diskguard.h"
#include "patcher/freshdownload.h"
#include "patcher/gamefilewrite.h"
#include "patcher/readonlyfilesource.h"
#include "patcher/testpoints.h"
#include "patcher/verifiedstate.h"
#include "platform/atomicfile.h"
#include "platform/console.h"
#include "platform/readonlyfile.h"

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

// The descriptor with its hashes in lower case, so that they compare with our digests.
Json withLowerCaseHashes(Json patch) {
    for (const char* member : {"patchHash", "compPatchHash"}) {
        const auto found = patch.find(member);
        if (found != patch.end() && found->is_string()) {
            *found = lowerCaseHash(found->get<std::string>());
        }
    }
    return patch;
}

// Why the game file may be neither read nor replaced, if so. A link is followed to a regular
// file only: reading a device or a pipe may never end, replacing one would replace it for every
// program, and a link that leads nowhere (a disk not mounted) is not for us to fill.
std::optional<std::string> notAGameFile(const std::string& loc) {
    std::error_code error;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(loc, error))) {
        const std::filesystem::path target = resolveFileLinks(loc);
        if (!std::filesystem::exists(std::filesystem::symlink_status(target, error))) {
            return systemErrorText(ENOENT) + ": '" + target.string() + "'";
        }
    }
    return replacementRefusal(loc);
}

bool isEmptyDescriptor(const Json& value) {
    return value.is_null() ||
           ((value.is_object() || value.is_array() || value.is_string()) && value.empty());
}

} // namespace

bool hasEmptyOrDotComponent(std::string_view name) {
    std::size_t start = 0;
    while (true) {
        const std::size_t end = name.find_first_of("/\\", start);
        const std::string_view component =
            end == std::string_view::npos ? name.substr(start) : name.substr(start, end - start);
        if (component.empty() || component == ".") {
            return true;
        }
        if (end == std::string_view::npos) {
            return false;
        }
        start = end + 1;
    }
}
ManagedFile::ManagedFile(std::string name_, std::optional<std::string> installBase_,
                         std::optional<std::string> hash_, std::optional<std::string> compHash_,
                         std::optional<std::string> dl_)
    : name(std::move(name_)), installBase(std::move(installBase_)) {
    if (installBase && !installBase->empty()) {
        loc = joinPath(*installBase, name);
        ensureDirectoriesExist();
    }
    if (hash_) {
        hash = lowerCaseHash(std::move(*hash_));
    }
    if (compHash_) {
        compHash = lowerCaseHash(std::move(*compHash_));
    }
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
    if (hasEmptyOrDotComponent(name)) {
        throw std::runtime_error("the manifest's name has an empty or \".\" component");
    }
    // Checked before anything is asked or written: a hash names the kept copy's file.
    if (!isContentHash(*hash)) {
        throw std::runtime_error(malformedText("hash"));
    }
    if (compHash && !compHash->empty() && !isContentHash(*compHash)) {
        throw std::runtime_error(malformedText("compHash"));
    }
    // The record holds the hash that was checked; the manifest's hash is still compared. What
    // it vouches for is the very regular file that was hashed, so nothing more is asked of it:
    // an up-to-date game is checked with one look at each file.
    if (verifiedState && verifiedState->vouchesFor(name, loc, *hash)) {
        writeLine("File is up to date.");
        dropKeptCopy();
        return true;
    }
    if (const std::optional<std::string> refusal = notAGameFile(loc)) {
        throw std::runtime_error(*refusal);
    }
    std::vector<std::string> mirrors = perFileMirrorList(urls);

    std::error_code ignored;
    if (!std::filesystem::exists(loc, ignored)) {
        writeLine("File did not exist, downloading fresh...");
        return noteVerifiedIf(obtainFresh(mirrors));
    }
    const std::optional<FileIdentity> beforeHashing = fileIdentity(loc);
    const std::string localHash = currentHash();
    if (localHash == *hash) {
        noteVerified(beforeHashing);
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
        return noteVerifiedIf(obtainFresh(mirrors));
    }
    writeLine("Patch located! Patching...");
    try {
        if (doPatch(*patch, mirrors)) {
            writeLine("Patched file.");
            dropKeptCopy();
            return noteVerifiedIf(true);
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
    return noteVerifiedIf(obtainFresh(mirrors));
}

void ManagedFile::noteVerified(const std::optional<FileIdentity>& identity) {
    // A file that changed while it was hashed may not have the hash found.
    if (verifiedState && identity && fileIdentity(loc) == identity) {
        verifiedState->record(name, *identity, *hash);
    }
}

bool ManagedFile::noteVerifiedIf(bool upToDate) {
    // The new contents were checked against the hash as they were written.
    if (upToDate) {
        noteVerified(fileIdentity(loc));
    }
    return upToDate;
}

std::optional<Json> ManagedFile::getPatch(const Json* patches) {
    return getPatch(patches, currentHash());
}

std::optional<Json> ManagedFile::getPatch(const Json* patches, const std::string& localHash) const {
    if (!patches || !patches->is_object()) {
        return std::nullopt;
    }
    // The manifest may write the older version's hash in upper case.
    auto found = patches->find(localHash);
    if (found == patches->end()) {
        for (auto member = patches->begin(); member != patches->end(); ++member) {
            if (lowerCaseHash(member.key()) == localHash) {
                found = member;
                break;
            }
        }
    }
    if (found == patches->end() || isEmptyDescriptor(*found)) {
        return std::nullopt;
    }
    return found->is_object() ? withLowerCaseHashes(*found) : *found;
}

Result<void> ManagedFile::doPatch(const Json& patch, std::vector<std::string>& urls) {
    std::optional<std::string> patchData = downloadPatch(patch, urls);
    if (!patchData) {
        return fail("Error in procuring patch");
    }
    try {
        // The new contents are written beside the file the links lead to: that disk must
        // have the room.
        const std::filesystem::path directory = resolveFileLinks(loc).parent_path();
        const std::uint64_t claimed = bsdiffNewSize(*patchData);
        // The header's size is the patch's own word. One that no disk here could hold makes
        // a bad patch, which the whole file may still replace; only a size that could be
        // real is weighed against the free space.
        DiskSpaceGuard disk(directory);
        if (!disk.couldEverHold(claimed)) {
            return fail("the patch states a size larger than the disk");
        }
        if (std::optional<DiskShortage> full = DiskSpaceGuard(directory).beforeWriting(claimed)) {
            throw NotEnoughDiskSpace(*full);
        }

        // The old file is only read, by position; the new one grows beside it and replaces
        // it by rename once its hash is right. Neither is ever held whole.
        AtomicFile replacement(loc);
        Sha1 digest;
        {
            ReadOnlyFile oldFile;
            if (!oldFile.open(loc)) {
                throw std::runtime_error(*oldFile.openError());
            }
            if (!replacement.open()) {
                writeLine("");
                throw GameFileNotWritten(*replacement.openError());
            }
            ReadOnlyFileSource old(oldFile);
            CpuSlot slot;
            bsdiffApplyStreaming(
                old, *patchData,
                [&](std::string_view piece) {
                    // What is really written counts, not what the header said.
                    if (std::optional<DiskShortage> full = disk.beforeWriting(piece.size())) {
                        throw NotEnoughDiskSpace(*full);
                    }
                    digest.update(piece);
                    // The player's disk refused the bytes, not the patch: a fresh copy would
                    // meet the same disk.
                    try {
                        replacement.write(piece);
                    } catch (const std::exception& failure) {
                        throw GameFileNotWritten(failure.what());
                    }
                },
                claimed);
            // The old file is closed before it is replaced: some systems refuse to replace an
            // open file.
        }
        patchData.reset();
        if (digest.hexDigest() != *hash) {
            return fail(
                "In-memory patch did not have correct hash after patching! Patching failed!");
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
        return {};
    } catch (const NotEnoughDiskSpace&) {
        throw;
    } catch (const GameFileNotWritten&) {
        throw;
    } catch (const std::exception& failure) {
        return fail(failure.what());
    }
}

void ManagedFile::dropKeptCopy() {
    // A run killed after the rename left the copy the file came from; only this file's
    // update would ever look at it.
    if (mayHaveKeptCopy && compHash && isContentHash(*compHash)) {
        std::error_code ignored;
        std::filesystem::remove(partialCopyPath(resolveFileLinks(loc).string(), *compHash),
                                ignored);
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
    // Files share their folders, which are there after the first: one look at the file's own.
    const std::size_t lastSlash = name.rfind('/');
    if (lastSlash == std::string::npos ||
        std::filesystem::is_directory(joinPath(*installBase, name.substr(0, lastSlash)))) {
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
