/*
 * Keeps, for one game folder, a JSON record of each checked file's on-disk identity and content
 * hash, so that later runs can skip hashing files that have not changed. The constructor loads the
 * record that matches the folder's key. vouchesFor accepts a loaded entry only when its hash
 * matches, it is older than the racy window, and the file still looks the same. record notes a
 * freshly hashed file. Both put entries into noted_ under the mutex. save writes noted_ out as the
 * whole new record, or skips the write when the loaded record already says the same.
 */
#include "patcher/verifiedstate.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include "codec/digest.h"
#include "codec/json.h"
#include "platform/atomicfile.h"

namespace lks {
namespace {

// Layout version of the record; a record holding any other value is ignored on load, so a change
// of layout needs a new value here.
constexpr int kFormat = 1;
// A file changed within this long before the record was written could change again within
// the same tick of the file system's clock without its times showing it: such an entry is
// not trusted, and the file is hashed once more on the next run.
constexpr std::int64_t kRacyNs = 2'000'000'000;

// Gives one key however the folder path is spelled: weakly_canonical first, then the plain
// absolute path if that fails, then the path as given. Normalized with forward slashes, so
// "games/./x" and "games/x" give the same key.
std::string folderKey(const std::filesystem::path& gameFolder) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::weakly_canonical(gameFolder, error);
    if (error) {
        absolute = std::filesystem::absolute(gameFolder, error);
    }
    return (error ? gameFolder : absolute).lexically_normal().generic_string();
}

// Wall-clock nanoseconds since the epoch; vouchesFor compares file times against the value stored
// from this.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Empty optional when the file cannot be opened or a read sets the bad bit; an empty file gives an
// empty string, which then fails to parse as JSON.
std::optional<std::string> readWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return text.str();
}

} // namespace

std::filesystem::path VerifiedState::recordPathFor(const std::filesystem::path& gameFolder,
                                                   const std::filesystem::path& stateFolder) {
    if (stateFolder.empty()) {
        return {};
    }
    // The first 16 characters of sha1Hex of the folder key, so each key maps to one fixed-length
    // file name.
    return stateFolder / ("verified-" + sha1Hex(folderKey(gameFolder)).substr(0, 16) + ".json");
}

VerifiedState::VerifiedState(const std::filesystem::path& gameFolder,
                             const std::filesystem::path& stateFolder)
    : folder_(folderKey(gameFolder)), recordPath_(recordPathFor(gameFolder, stateFolder)) {
    // Without a state folder nothing is loaded: loaded_ stays empty, so nothing is vouched for,
    // and save returns false.
    if (recordPath_.empty()) {
        return;
    }
    const std::optional<std::string> text = readWhole(recordPath_);
    if (!text) {
        return;
    }
    const Result<Json> parsed = tryParseJson(*text);
    if (!parsed) {
        return;
    }
    // at() and get<> throw on a missing key or a wrong type; the catch below turns any such damage
    // into an empty record.
    try {
        const Json& record = *parsed;
        // A record of another layout, or one whose stored key differs from this folder's, is
        // ignored.
        if (record.at("format").get<int>() != kFormat ||
            record.at("folder").get<std::string>() != folder_) {
            return;
        }
        const auto savedAt = record.at("savedAt").get<std::int64_t>();
        // Entries go into a local map and are moved into loaded_ only after every one parsed, so a
        // record damaged halfway leaves loaded_ empty rather than partly filled.
        std::unordered_map<std::string, Entry> entries;
        // Each file is an array in the order save writes it: name, size, modification ns, change
        // ns, file id, device, hash.
        for (const Json& file : record.at("files")) {
            Entry entry;
            entry.identity.size = file.at(1).get<std::uint64_t>();
            entry.identity.modifiedNs = file.at(2).get<std::int64_t>();
            entry.identity.changedNs = file.at(3).get<std::int64_t>();
            entry.identity.fileId = file.at(4).get<std::uint64_t>();
            entry.identity.device = file.at(5).get<std::uint64_t>();
            entry.hash = file.at(6).get<std::string>();
            entries[file.at(0).get<std::string>()] = std::move(entry);
        }
        savedAtNs_ = savedAt;
        loaded_ = std::move(entries);
        recordRead_ = true;
    } catch (const std::exception&) {
        // A damaged record is as good as none.
    }
}

bool VerifiedState::vouchesFor(const std::string& name, const std::filesystem::path& loc,
                               const std::string& hash) {
    // loaded_ is written only by the constructor, so it is read here without the lock; only the
    // write to noted_ is locked.
    const auto found = loaded_.find(name);
    if (found == loaded_.end() || found->second.hash != hash) {
        return false;
    }
    const Entry& entry = found->second;
    // Example: a record saved at 10 s vouches only for files with both times at or before 8 s; a
    // file changed at 8.5 s is hashed again even if it looks the same.
    if (entry.identity.changedNs > savedAtNs_ - kRacyNs ||
        entry.identity.modifiedNs > savedAtNs_ - kRacyNs) {
        return false;
    }
    // The file is examined again now; any difference that FileIdentity's == sees, or a failure to
    // examine it, means it gets hashed.
    const std::optional<FileIdentity> now = fileIdentity(loc);
    if (!now || !(*now == entry.identity)) {
        return false;
    }
    std::lock_guard lock(mutex_);
    // The entry is carried over with its old identity and hash, so the next record keeps the times
    // it was checked at.
    noted_[name] = entry;
    return true;
}

void VerifiedState::record(const std::string& name, const FileIdentity& identity,
                           const std::string& hash) {
    std::lock_guard lock(mutex_);
    noted_[name] = Entry{identity, hash};
    // A hashed file means the record on disk is out of date, so save must write.
    checkedAnew_ = true;
}

bool VerifiedState::save() const {
    if (recordPath_.empty()) {
        return false;
    }
    {
        // Every file the record holds was vouched for, and no other was checked: the record
        // on disk says all there is, and a run over an unchanged game writes nothing.
        std::lock_guard lock(mutex_);
        // While checkedAnew_ is false, noted_ holds only names that vouchesFor found in loaded_,
        // so equal sizes mean every loaded entry was vouched for. Example: with 3 loaded and 3
        // vouched, nothing is written; with 3 loaded and 2 vouched, the record is rewritten
        // without the third.
        if (recordRead_ && !checkedAnew_ && noted_.size() == loaded_.size()) {
            return true;
        }
    }
    Json files = Json::array();
    {
        // noted_ is copied into JSON under the lock; building the record and writing it happen
        // without it.
        std::lock_guard lock(mutex_);
        for (const auto& [name, entry] : noted_) {
            files.push_back(Json::array({name, entry.identity.size, entry.identity.modifiedNs,
                                         entry.identity.changedNs, entry.identity.fileId,
                                         entry.identity.device, entry.hash}));
        }
    }
    // savedAt is the time of this write, so files noted in this run whose times fall within
    // kRacyNs before it will be hashed again next run.
    const Json record = {{"format", kFormat},
                         {"folder", folder_},
                         {"savedAt", nowNs()},
                         {"files", std::move(files)}};
    // create_directories and writeFileAtomically throw on failure; any exception gives false and
    // leaves the old record file untouched.
    try {
        std::filesystem::create_directories(recordPath_.parent_path());
        const auto ownerOnly =
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
        // Owner read and write bits; the true flag applies them to an existing record too, instead
        // of keeping its bits.
        writeFileAtomically(recordPath_, record.dump(), {ownerOnly, true});
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool forgetVerifiedState(const std::filesystem::path& gameFolder,
                         const std::filesystem::path& stateFolder) {
    const std::filesystem::path path = VerifiedState::recordPathFor(gameFolder, stateFolder);
    // No state folder means no record, which counts as forgotten.
    if (path.empty()) {
        return true;
    }
    std::error_code error;
    // Removing a file that is not there is not an error, so only a record that exists but cannot
    // be removed gives false.
    std::filesystem::remove(path, error);
    return !error;
}

} // namespace lks
