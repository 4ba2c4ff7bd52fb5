#pragma once
// The verified-state record of one game folder: for each file whose content hash was checked,
// how the file looked on disk then (size, modification and change times, file ID, device) and
// the hash found. A file that still looks the same is up to date without being read, so an
// up-to-date game is checked in milliseconds. The record lives in the player's state folder,
// never in the game folder, and is replaced whole at the end of a run.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/fileidentity.h"

namespace lks {

class VerifiedState {
public:
    // Loads the record of gameFolder kept under stateFolder. A missing, unreadable or damaged
    // record, or one of another folder, vouches for nothing: every file is hashed.
    explicit VerifiedState(const std::filesystem::path& gameFolder,
                           const std::filesystem::path& stateFolder = playerStateFolder());

    // True when the record holds `hash` for the file and the file at loc looks exactly as
    // it did when that hash was checked; the entry is then carried into this run's record.
    bool vouchesFor(const std::string& name, const std::filesystem::path& loc,
                    const std::string& hash);

    // Notes that the file `name`, looking as `identity` says, was checked to have `hash`.
    void record(const std::string& name, const FileIdentity& identity, const std::string& hash);

    // Replaces the record with the files noted during this run; leaves it as it is when every
    // file it holds was vouched for and no other was noted. False when it cannot be written;
    // the next run then hashes what is not in the old record.
    bool save() const;

    std::filesystem::path recordPath() const { return recordPath_; }

    // Where the record of gameFolder is kept under stateFolder; empty when there is no state
    // folder.
    static std::filesystem::path recordPathFor(const std::filesystem::path& gameFolder,
                                               const std::filesystem::path& stateFolder);

private:
    struct Entry {
        FileIdentity identity;
        std::string hash;
    };

    std::string folder_;
    std::filesystem::path recordPath_;
    std::int64_t savedAtNs_ = 0;
    std::unordered_map<std::string, Entry> loaded_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> noted_;
    // Whether a file was hashed in this run, rather than vouched for.
    bool checkedAnew_ = false;
    // Whether the record on disk was read: only then can it stand as it is.
    bool recordRead_ = false;
};

// Makes the next run of gameFolder hash every file ("Verify game files"). False when the
// record exists but cannot be removed.
bool forgetVerifiedState(const std::filesystem::path& gameFolder,
                         const std::filesystem::path& stateFolder = playerStateFolder());

} // namespace lks
