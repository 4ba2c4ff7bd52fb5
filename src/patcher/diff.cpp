// Release side of ManagedFile: the compressed copy, the patches from older versions and the
// manifest entry of one file.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "launcher/settings.h"
#include "patcher/ManagedFile.h"
#include "platform/atomicfile.h"
#include "platform/bsdiff.h"
#include "platform/bz2.h"
#include "platform/console.h"
#include "platform/digest.h"

namespace lks {
namespace {

constexpr std::size_t kHashPrefix = 5;

void writeWholeFile(const std::string& path, std::string_view contents) {
    AtomicFile file(path);
    if (!file.open()) {
        throw std::runtime_error("Cannot write " + *file.openError());
    }
    file.write(contents);
    file.commit();
}

#ifdef _WIN32
constexpr char kGeneratorSeparator = '\\';
#else
constexpr char kGeneratorSeparator = '/';
#endif

} // namespace

Json ManagedFile::diff(const std::vector<ManagedFile>* oldFiles) {
    std::error_code ignored;
    if (!std::filesystem::exists(loc, ignored)) {
        writeLine("Current version of file " + name +
                  " does not exist, aborting! You should've told me this file isn't managed "
                  "any more :(");
        std::fflush(nullptr);
        // Other files may be diffed on other threads: end without running static destructors
        // under them.
        std::_Exit(1);
    }
    const std::string currentHashValue = currentHash();
    std::string compressed = bz2Compress(getContents(), 9);
    const std::string compHashValue = sha1Hex(compressed);
    writeWholeFile(loc + ".bz2", compressed);
    compressed = std::string();

    Json entry = Json::object();
    entry["hash"] = currentHashValue;
    entry["dl"] = name + ".bz2";
    entry["compHash"] = compHashValue;
    entry["patches"] = Json::object();
    if (!oldFiles || oldFiles->empty()) {
        return entry;
    }

    const std::size_t slash = name.rfind('/');
    const std::string directoryPart = slash == std::string::npos ? "" : name.substr(0, slash);
    const std::string baseName = slash == std::string::npos ? name : name.substr(slash + 1);
    const std::string patchDirectory =
        directoryPart.empty() ? *installBase : joinPath(*installBase, directoryPart);
    const std::string currentPrefix = currentHashValue.substr(0, kHashPrefix);

    Json& patches = entry["patches"];
    for (ManagedFile old : *oldFiles) {
        if (!old._getFile("rb")) {
            continue;
        }
        const std::string oldHash = old.currentHash();
        if (oldHash == currentHashValue || patches.contains(oldHash)) {
            continue;
        }
        const std::string oldPrefix = oldHash.substr(0, kHashPrefix);
        const std::string patchName =
            baseName + "_" + oldPrefix + "_to_" + currentPrefix + ".patch.bin";
        const std::string filename =
            directoryPart.empty() ? patchName : directoryPart + kGeneratorSeparator + patchName;
        bool nameTaken = false;
        for (const auto& [takenHash, descriptor] : patches.items()) {
            if (descriptor["filename"] == filename) {
                // Writing it would break the patch already listed under that name; players on
                // this version download the whole file instead.
                writeLine("Skipping patch of file " + name + " from " + oldPrefix +
                          ": its file name " + patchName + " is taken by the patch from " +
                          takenHash);
                nameTaken = true;
                break;
            }
        }
        if (nameTaken) {
            continue;
        }
        writeLine("Diffing file " + name + ": " + old.installBase.value_or("") + "/" + oldPrefix +
                  " -> " + currentPrefix);
        std::string patch = bsdiffMake(old.getContents(), getContents());
        const std::string patchHash = sha1Hex(patch);
        std::string compressedPatch = bz2Compress(patch, 9);
        patch = std::string();
        const std::string compPatchHash = sha1Hex(compressedPatch);
        writeWholeFile(joinPath(patchDirectory, patchName), compressedPatch);

        Json descriptor = Json::object();
        descriptor["filename"] = filename;
        descriptor["patchHash"] = patchHash;
        descriptor["compPatchHash"] = compPatchHash;
        patches[oldHash] = std::move(descriptor);
    }
    return entry;
}

} // namespace lks
