#pragma once
// One game file under the patcher's care: brings the local file to the content hash the patch
// manifest gives for it, by leaving it alone, patching it or downloading it fresh from the
// mirrors, and on the release side makes its compressed copy, patches and manifest entry.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "codec/json.h"
#include "patcher/contenthash.h"
#include "platform/fileidentity.h"

namespace lks {

class VerifiedState;

struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file) {
            std::fclose(file);
        }
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

class ManagedFile {
public:
    explicit ManagedFile(std::string name, std::optional<std::string> installBase = std::nullopt,
                         std::optional<std::string> hash = std::nullopt,
                         std::optional<std::string> compHash = std::nullopt,
                         std::optional<std::string> dl = std::nullopt);

    // Brings the local file to `hash`. Mirrors that fail an attempt are dropped for this file
    // only; `urls` itself is never changed. Returns whether the file now has its hash (false
    // when every mirror failed). Throws when the file has no location or no hash, or when the
    // local file exists but cannot be read.
    bool update(const std::vector<std::string>& urls, const Json* patches = nullptr);

    // Downloads the compressed copy from the first mirror that passes every check; removes
    // each failing mirror from `urls`. Leaves the file as it was and returns false when every
    // mirror fails.
    bool obtainFresh(std::vector<std::string>& urls);
    // One attempt at the full URL of the compressed copy; throws with the failure's text.
    void _obtainFresh(const std::string& url);

    // The descriptor in `patches` for the local file's content hash, or none.
    std::optional<Json> getPatch(const Json* patches);
    std::optional<Json> getPatch(const Json* patches, const std::string& localHash) const;
    // Patches the local file: the old file is read by position and the new contents are
    // written beside it as they are made, then put in its place once their hash is right. A
    // failure says why, and the file is left as it was. Throws NotEnoughDiskSpace when the
    // disk has no room for the patched contents, and GameFileNotWritten when the disk refuses
    // the new contents or they cannot be put in place.
    Result<void> doPatch(const Json& patch, std::vector<std::string>& urls);
    // The decompressed BSDIFF40 patch from the first mirror that passes every check, or none.
    std::optional<std::string> downloadPatch(const Json& patch, std::vector<std::string>& urls);
    // One attempt at one mirror's base URL; throws with the failure's text.
    std::string _downloadPatch(const Json& patch, const std::string& url);

    // The local file's whole contents.
    std::string getContents();
    // SHA-1 of the local file, read afresh in pieces (constant memory).
    std::string currentHash();
    // Opens `loc`; on failure writes an empty line and yields none.
    FilePtr _getFile(const char* flags = "rb");
    void ensureDirectoriesExist();

    // Release side: writes the compressed copy and one patch from each distinct older version
    // beside the file and returns the manifest entry. Ends the process with status 1 when the
    // current file does not exist.
    Json diff(const std::vector<ManagedFile>* oldFiles);

    std::string name;
    std::optional<std::string> installBase;
    std::string loc;
    std::optional<std::string> hash;
    std::optional<std::string> compHash;
    std::string dl;
    // The run's verified-state record: a file it vouches for is up to date without being
    // read, and every file found or made up to date is noted in it. None: every file is
    // hashed.
    VerifiedState* verifiedState = nullptr;
    // False when the run found no kept copy beside the file when it started: there is then
    // none to drop once the file is up to date.
    bool mayHaveKeptCopy = true;

private:
    // Notes the file as checked to have `hash`, if it still looks as `identity` says.
    void noteVerified(const std::optional<FileIdentity>& identity);
    bool noteVerifiedIf(bool upToDate);
    // Deletes a kept copy of the current version, once the file is up to date.
    void dropKeptCopy();
    // Opens the local file for reading; fails when there is none or it cannot be opened.
    FilePtr openForReading();
};

// Whether a manifest name has an empty or "." component ("a//b", "a/./b", "a/"): such a name
// is another spelling of a file, and is refused.
bool hasEmptyOrDotComponent(std::string_view name);

// Per-file mirror list: `urls` in order, every non-empty base URL ending in "/".
std::vector<std::string> perFileMirrorList(const std::vector<std::string>& urls);

} // namespace lks
