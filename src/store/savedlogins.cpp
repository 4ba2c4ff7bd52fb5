#include "store/savedlogins.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "codec/utf8.h"
#include "config/settings.h"
#include "platform/console.h"
#include "platform/credentials.h"
#include "store/storefile.h"

namespace lks {
namespace {

const std::string kService = "larkspire";

// One read of the store file: the record (empty when the file is missing or damaged) and,
// for a file that exists but could not be read at all, why.
struct FileRead {
    SavedLogins logins;
    std::optional<std::string> unreadable;
};

FileRead readFile() {
    try {
        return {readStoreFile(settings().UsernameStore), std::nullopt};
    } catch (const StoreFileUnreadable& error) {
        return {SavedLogins(), error.what()};
    }
}

// What a change does to the store in memory: whether there is anything to write, and the
// names it deleted.
struct Applied {
    bool write = true;
    std::vector<std::string> deleted;
};

// The process's one saved-login state. Its lock guards the members only and is never held
// while the credential store or the file is used: a keyring prompt on one thread, or a slow
// disk, holds up no other thread's use of the store. Each operation reads the file at most
// once and merges it under the lock; one thread at a time writes the file.
class Store {
public:
    bool usingCredentialStore() {
        std::lock_guard hold(lock_);
        return useCredentialStore_;
    }

    void noCredentialStore() {
        std::lock_guard hold(lock_);
        useCredentialStore_ = false;
    }

    // A copy of the store after merging a fresh read of the file.
    SavedLogins listing() {
        const std::uint64_t base = changesOnDisk();
        const FileRead read = readFile();
        std::lock_guard hold(lock_);
        merge(read.logins, base);
        return *logins_;
    }

    // Reads and merges the file, applies the change to the store in memory and writes the
    // result. False when the write failed or was refused.
    bool change(const std::function<Applied(SavedLogins&)>& apply) {
        const std::uint64_t base = changesOnDisk();
        const FileRead read = readFile();
        std::uint64_t mine = 0;
        {
            std::lock_guard hold(lock_);
            merge(read.logins, base);
            const Applied applied = apply(*logins_);
            if (!applied.write) {
                return true;
            }
            mine = ++changes_;
            for (const std::string& name : applied.deleted) {
                deletedAt_[name] = mine;
            }
        }
        if (read.unreadable) {
            // Writing over it would lose every account in it, perhaps another user's.
            writeLine("Saved accounts not written: " + *read.unreadable);
            return false;
        }
        return commit(mine);
    }

    void reset() {
        std::unique_lock hold(lock_);
        writes_.wait(hold, [&] { return !writing_; });
        logins_.reset();
        useCredentialStore_ = true;
        changes_ = written_ = onDisk_ = 0;
        lastWriteOk_ = true;
        lastWritten_.reset();
        deletedAt_.clear();
    }

private:
    std::uint64_t changesOnDisk() {
        std::lock_guard hold(lock_);
        return onDisk_;
    }

    // The file's entries in its order with the cookies in memory, then the entries only
    // memory has; the selection in memory, the file's version. So the entries in memory always
    // survive, and entries another program put into the file are taken in. A file holding
    // what this process wrote itself has nothing to add; a name deleted here after the file
    // was last known to be written may still be in it and is not taken back.
    void merge(SavedLogins read, std::uint64_t changesInFile) {
        if (logins_ &&
            ((lastWritten_ && read == *lastWritten_) || (inFlight_ && read == *inFlight_))) {
            return;
        }
        std::erase_if(read.pairs, [&](const auto& entry) {
            const auto deleted = deletedAt_.find(entry.first);
            return deleted != deletedAt_.end() && deleted->second > changesInFile;
        });
        if (logins_) {
            const SavedLogins& memory = *logins_;
            for (auto& [name, cookie] : read.pairs) {
                if (memory.contains(name)) {
                    cookie = memory.get(name);
                }
            }
            for (const auto& [name, cookie] : memory.pairs) {
                if (!read.contains(name)) {
                    read.pairs.emplace_back(name, cookie);
                }
            }
            read.selected = memory.selected;
        }
        logins_ = std::move(read);
    }

    // Returns once the file was written with change `mine` or a later one: by this thread
    // when no other is writing, else by the one that is.
    bool commit(std::uint64_t mine) {
        std::unique_lock hold(lock_);
        while (written_ < mine) {
            if (writing_) {
                writes_.wait(hold);
                continue;
            }
            writing_ = true;
            inFlight_ = *logins_;
            const std::uint64_t upTo = changes_;
            const SavedLogins& snapshot = *inFlight_;
            hold.unlock();
            bool ok = true;
            // Whatever stops the write (a read-only file or folder, a full disk), the save
            // reports false and the writer's turn ends, so the launch goes on and later saves
            // do not wait for a write that never finishes.
            try {
                writeStoreFile(settings().UsernameStore, snapshot);
            } catch (const std::exception& failure) {
                ok = false;
                writeLine(std::string("Saved accounts not written: ") + failure.what());
            } catch (...) {
                ok = false;
                writeLine("Saved accounts not written.");
            }
            hold.lock();
            if (ok) {
                lastWritten_ = std::move(inFlight_);
                onDisk_ = upTo;
            }
            inFlight_.reset();
            writing_ = false;
            written_ = upTo;
            lastWriteOk_ = ok;
            writes_.notify_all();
        }
        return lastWriteOk_;
    }

    std::mutex lock_;
    std::condition_variable writes_;
    std::optional<SavedLogins> logins_;
    bool useCredentialStore_ = true;
    std::uint64_t changes_ = 0; // changes made to logins_ so far
    std::uint64_t written_ = 0; // changes the last finished write covered
    std::uint64_t onDisk_ = 0;  // changes the file is known to hold
    bool lastWriteOk_ = true;
    bool writing_ = false;
    std::optional<SavedLogins> lastWritten_;
    std::optional<SavedLogins> inFlight_;
    // Names deleted in memory, by the change that deleted them: kept for the run (a few names
    // at most), since a read begun before that change reached the file may still hold them.
    std::map<std::string, std::uint64_t> deletedAt_;
};

Store& store() {
    static Store instance;
    return instance;
}

// The installed limits, read at each call: a test may shorten them between calls.
credentials::Limits credentialLimits() {
    const Timeouts& limits = timeouts();
    return {limits.credentialCall, limits.credentialPrompt};
}

} // namespace

SavedLogins get_saved_logins() {
    Store& s = store();
    if (s.usingCredentialStore()) {
        try {
            credentials::read(kService, kService, credentialLimits());
        } catch (const NoCredentialStoreError&) {
            s.noCredentialStore();
        } catch (const CredentialStoreError& error) {
            // A locked or silent keyring is still the place for cookies: falling back to the
            // file would put them on disk behind the player's back. The names live in the
            // file either way, so the listing goes on.
            writeLine(std::string("Credential store probe failed: ") + error.what());
        }
    }
    return s.listing();
}

std::optional<std::string> get_cookie_for_login(const std::string& name) {
    if (store().usingCredentialStore()) {
        try {
            return credentials::read(kService, name, credentialLimits());
        } catch (const std::exception& error) {
            writeLine("Failed to lookup cookie for " + name + ": " + error.what());
            return std::nullopt;
        }
    }
    const SavedLogins logins = store().listing();
    return logins.contains(name) ? logins.get(name) : std::nullopt;
}

bool save_login(const std::string& name, const std::string& cookie) {
    if (!isValidUtf8(name)) {
        return false; // the file holds text; such a name could not be read back as itself
    }
    Store& s = store();
    const bool inCredentialStore = s.usingCredentialStore();
    if (inCredentialStore) {
        try {
            credentials::store(kService, name, cookie, credentialLimits());
        } catch (const std::exception& error) {
            writeLine("Failed to save cookie for " + name + ": " + error.what());
            return false;
        }
    }
    return s.change([&](SavedLogins& logins) {
        logins.set(name, inCredentialStore ? std::nullopt : std::optional(cookie));
        return Applied{};
    });
}

bool remove_login(const std::string& name) {
    Store& s = store();
    const bool inCredentialStore = s.usingCredentialStore();
    s.change([&](SavedLogins& logins) {
        if (!logins.contains(name)) {
            return Applied{.write = false};
        }
        logins.remove(name);
        return Applied{.deleted = {name}};
    });
    if (inCredentialStore) {
        try {
            credentials::remove(kService, name, credentialLimits());
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
}

void select_login(const std::string& name) {
    store().change([&](SavedLogins& logins) {
        logins.select(name);
        return Applied{};
    });
}

void announceCredentialStore() {
    static std::once_flag once;
    std::call_once(once, [] {
        writeLine("Credential store (" + credentials::facilityName() +
                  ") available: " + (store().usingCredentialStore() ? "True" : "False"));
    });
}

bool usingCredentialStore() {
    return store().usingCredentialStore();
}

void resetSavedLoginsState() {
    store().reset();
}

} // namespace lks
