// The verified-state record: an up-to-date game is checked without reading its files, yet any
// change to a file, a rewrite that keeps the old modification time included, is caught; a
// record that is missing, damaged or of another folder only means hashing as before.

#include "patcher/verifiedstate.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "codec/digest.h"
#include "config/settings.h"
#include "patcher/Patcher.h"
#include "patcher_fixture.h"
#include "platform/console.h"

namespace lks {
namespace {

namespace fs = std::filesystem;
using testing::MirrorFixture;
using testing::readFile;
using testing::sampleBytes;
using testing::writeFile;

// Bytes this process has read through system calls so far.
std::uint64_t bytesReadByThisProcess() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    return 0;
}

// Files whose last change is this recent are not trusted from the record (their times could
// still change within one tick of the file system's clock), so the tests wait this long.
void waitPastTheRacyWindow() {
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
}

class VerifiedStateRun : public ::testing::Test {
protected:
    VerifiedStateRun() : mirrors(1), previous_(settings()) {
        const char* before = std::getenv("XDG_STATE_HOME");
        if (before) {
            previousStateHome_ = before;
        }
        ::setenv("XDG_STATE_HOME", stateHome.path().c_str(), 1);
        setMirrorsForTesting(mirrors.mirrorUrls());
        Settings local = previous_;
        local.PatcherBaseDir = mirrors.game().string();
        local.installDirectory = mirrors.game().string();
        installSettings(local);
        contents = sampleBytes(8 << 20, 3);
        const auto published = mirrors.publish(kName, contents);
        setManifestForTesting(Json{{kName,
                                    {{"hash", published.hash},
                                     {"dl", kName + ".bz2"},
                                     {"compHash", published.compHash}}}});
    }
    ~VerifiedStateRun() override {
        installSettings(previous_);
        setManifestForTesting(std::nullopt);
        if (previousStateHome_) {
            ::setenv("XDG_STATE_HOME", previousStateHome_->c_str(), 1);
        } else {
            ::unsetenv("XDG_STATE_HOME");
        }
    }

    fs::path local() const { return mirrors.game() / kName; }
    fs::path record() const {
        return VerifiedState::recordPathFor(mirrors.game(), stateHome / "larkspire");
    }

    // One patch run: its lines and the bytes read meanwhile.
    std::pair<std::vector<std::string>, std::uint64_t> run() {
        lines.clear();
        const std::uint64_t before = bytesReadByThisProcess();
        const PatchSummary summary = Patch(nullptr, nullptr);
        EXPECT_TRUE(summary.succeeded()) << notUpToDateLine(summary);
        return {lines.lines(), bytesReadByThisProcess() - before};
    }

    // A run that leaves a record the next run trusts.
    void recordTrusted() {
        waitPastTheRacyWindow();
        const auto [got, read] = run();
        ASSERT_EQ(got, std::vector<std::string>{"File is up to date."});
        ASSERT_TRUE(fs::exists(record()));
    }

    const std::string kName = "data/a b#%+é.pak";
    testing::TemporaryDirectory stateHome;
    MirrorFixture mirrors;
    std::string contents;
    ScopedLineCapture lines;

private:
    Settings previous_;
    std::optional<std::string> previousStateHome_;
};

TEST_F(VerifiedStateRun, AnUpToDateFileIsNotReadAgainAndTheRecordStaysOutOfTheGameFolder) {
    writeFile(local(), contents);
    recordTrusted();
    const std::optional<FileIdentity> recordBefore = fileIdentity(record());
    const auto [got, read] = run();
    EXPECT_EQ(got, std::vector<std::string>{"File is up to date."});
    EXPECT_LT(read, 1u << 20) << "the 8 MiB file was read";
    EXPECT_TRUE(mirrors.server().requests().empty());
    // Nothing was learnt: the record is left as it was, not written again.
    EXPECT_EQ(fileIdentity(record()), recordBefore);

    // The game folder holds the game's files alone; the record is in the state folder.
    std::vector<std::string> inGameFolder;
    for (const auto& entry : fs::recursive_directory_iterator(mirrors.game())) {
        if (entry.is_regular_file()) {
            inGameFolder.push_back(fs::relative(entry.path(), mirrors.game()).generic_string());
        }
    }
    EXPECT_EQ(inGameFolder, std::vector<std::string>{kName});
    EXPECT_EQ(record().parent_path(), stateHome / "larkspire");
    EXPECT_EQ(fs::status(record()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(VerifiedStateRun, AChangedFileIsCaughtEvenWithItsOldModificationTime) {
    const struct {
        const char* what;
        bool replaceByRename;
    } changes[] = {{"rewritten in place", false}, {"replaced by another file", true}};
    writeFile(local(), contents);
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        recordTrusted();
        const auto modified = fs::last_write_time(local());
        std::string other = contents;
        other[5 << 20] = static_cast<char>(other[5 << 20] ^ 0x5a);
        if (change.replaceByRename) {
            writeFile(local().string() + ".new", other);
            fs::rename(local().string() + ".new", local());
        } else {
            std::fstream file(local(), std::ios::in | std::ios::out | std::ios::binary);
            file.write(other.data(), static_cast<std::streamsize>(other.size()));
        }
        fs::last_write_time(local(), modified);
        ASSERT_EQ(fs::file_size(local()), contents.size());

        const auto [got, read] = run();
        EXPECT_EQ(got, std::vector<std::string>{"No patch found! Downloading fresh..."});
        EXPECT_TRUE(readFile(local()) == contents);
    }
}

TEST_F(VerifiedStateRun, WithoutAUsableRecordEveryFileIsHashed) {
    const struct {
        const char* what;
        std::function<void(const fs::path&)> spoil;
    } records[] = {
        {"no record", [](const fs::path& path) { fs::remove(path); }},
        {"not JSON", [](const fs::path& path) { writeFile(path, "\x01\x02 not a record"); }},
        {"cut short",
         [](const fs::path& path) {
             const std::string text = readFile(path);
             writeFile(path, text.substr(0, text.size() / 2));
         }},
        {"another folder's",
         [](const fs::path& path) {
             Json record = parseJson(readFile(path));
             record["folder"] = "/somewhere/else";
             writeFile(path, record.dump());
         }},
        {"an entry of the wrong shape",
         [](const fs::path& path) {
             Json record = parseJson(readFile(path));
             record["files"][0][1] = "eight";
             writeFile(path, record.dump());
         }},
        {"Verify game files", [](const fs::path&) { EXPECT_TRUE(verifyGameFilesOnNextRun()); }},
    };
    writeFile(local(), contents);
    for (const auto& spoiled : records) {
        SCOPED_TRACE(spoiled.what);
        recordTrusted();
        spoiled.spoil(record());
        const auto [got, read] = run();
        EXPECT_EQ(got, std::vector<std::string>{"File is up to date."});
        EXPECT_GE(read, contents.size()) << "the file was not hashed";
        EXPECT_TRUE(parseJson(readFile(record())).is_object());
    }
}

} // namespace
} // namespace lks
