// The five operations in file mode: this process has no session bus, so the first listing
// finds no credential store.
#include "platform/console.h"
#include "platform/xz.h"
#include "store/savedlogins.h"
#include "store/storefile.h"
#include "storetestsupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace lks {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;
using Pairs = SavedLogins::Pairs;

class FileMode : public ::testing::Test {
protected:
    void SetUp() override {
        testing::isolateFromUserSessionBus();
        path = testing::useStoreIn(dir.path());
        get_saved_logins();
        ASSERT_FALSE(usingCredentialStore());
    }

    SavedLogins onDisk() const { return readStoreFile(path); }
    void putOnDisk(const SavedLogins& logins) const { writeStoreFile(path, logins); }
    std::string text() const { return decompressLzma(readFile(path)); }

    TempDir dir;
    std::filesystem::path path;
};

TEST_F(FileMode, CookiesLiveInTheFileRot13Encoded) {
    ScopedLineCapture capture;
    EXPECT_TRUE(save_login("player1", "abc"));
    EXPECT_TRUE(save_login("player2", "secret-cookie"));
    EXPECT_EQ(text(), R"([3, -1, {"player1": "nop", "player2": "frperg-pbbxvr"}])");
    EXPECT_EQ(get_cookie_for_login("player1"), "abc");
    EXPECT_EQ(get_cookie_for_login("nobody"), std::nullopt);

    // A new cookie keeps the name's place; a select is saved.
    EXPECT_TRUE(save_login("player1", "def"));
    select_login("player2");
    EXPECT_EQ(text(), R"([3, 1, {"player1": "qrs", "player2": "frperg-pbbxvr"}])");
    EXPECT_EQ(get_saved_logins(),
              SavedLogins(3, 1, Pairs{{"player1", "def"}, {"player2", "secret-cookie"}}));
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(FileMode, NoFileMeansAnEmptyStoreAndNothingWritten) {
    EXPECT_EQ(get_saved_logins(), SavedLogins());
    EXPECT_EQ(get_cookie_for_login("player1"), std::nullopt);
    EXPECT_TRUE(remove_login("player1"));
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(FileMode, AReloadMergesTheStoreInMemoryIntoTheFile) {
    save_login("player2", "mine");
    save_login("player3", "three");
    select_login("player3");
    select_login("not saved"); // leaves the selection alone
    // Another launcher rewrote the file meanwhile.
    putOnDisk(SavedLogins(3, 0, Pairs{{"player1", "one"}, {"player2", "theirs"}}));

    EXPECT_EQ(
        get_saved_logins(),
        SavedLogins(3, 1, Pairs{{"player1", "one"}, {"player2", "mine"}, {"player3", "three"}}));
    // The merge reaches the file with the next save.
    save_login("player4", "four");
    EXPECT_EQ(onDisk(), SavedLogins(3, 1,
                                    Pairs{{"player1", "one"},
                                          {"player2", "mine"},
                                          {"player3", "three"},
                                          {"player4", "four"}}));
}

TEST_F(FileMode, RemovalSurvivesAFileThatStillHoldsTheName) {
    save_login("player1", "one");
    save_login("player2", "two");
    select_login("player2");
    // Another writer put player2 back after we loaded.
    putOnDisk(SavedLogins(3, 1, Pairs{{"player1", "one"}, {"player2", "two"}, {"other", "x"}}));
    EXPECT_TRUE(remove_login("player2"));
    EXPECT_EQ(onDisk(), SavedLogins(3, 1, Pairs{{"player1", "one"}, {"other", "x"}}));
    // The selection is a plain position: it now points past the end.
    save_login("player1", "one");
    EXPECT_EQ(get_saved_logins().selected, 1);
}

TEST_F(FileMode, ADeletedFileIsWrittenAgainWithEverythingInMemory) {
    save_login("player1", "one");
    save_login("player2", "two");
    select_login("player2");
    std::filesystem::remove(path);
    select_login("player2");
    EXPECT_EQ(onDisk(), SavedLogins(3, 1, Pairs{{"player1", "one"}, {"player2", "two"}}));
}

TEST_F(FileMode, OddOrOlderFilesNeverCrashAndLoseOnlyWhatCannotBeRead) {
    writeFile(path, xzCompress(R"({"player1": {"nested": true}})"));
    EXPECT_EQ(get_saved_logins(), SavedLogins());
    save_login("player2", "two");
    EXPECT_EQ(onDisk(), SavedLogins(3, -1, Pairs{{"player2", "two"}}));

    resetSavedLoginsState();
    get_saved_logins();
    writeFile(path, xzCompress(R"([2, 0, ["player1", "player2"]])"));
    ScopedLineCapture capture;
    // The selection in memory wins over the file's.
    EXPECT_EQ(get_saved_logins(),
              SavedLogins(3, -1, Pairs{{"player1", std::nullopt}, {"player2", "two"}}));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"Upgrading credentials store from 2 to 3"});
}

} // namespace
} // namespace lks
