// The five operations in file mode: this process has no session bus, so the first listing
// finds no credential store.
#include "store/savedlogins.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "codec/xz.h"
#include "platform/console.h"
#include "store/storefile.h"
#include "storetestsupport.h"

namespace lks {
namespace {

using testing::readFile;
using testing::writeFile;
using Pairs = SavedLogins::Pairs;

class FileMode : public testing::FileModeStoreTest {
protected:
    SavedLogins onDisk() const { return readStoreFile(path); }
    void putOnDisk(const SavedLogins& logins) const { writeStoreFile(path, logins); }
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

// The file holds text: a name is saved only when it reads back as the same bytes.
TEST_F(FileMode, OnlyNamesInWellFormedUtf8AreSavedAndTheyReadBackAsThemselves) {
    const std::vector<std::pair<std::string, bool>> names = {
        {"J\xC3\xB6ns #1 % \xF0\x9F\x90\xA6", true}, // non-ASCII, a space, # and %
        {"caf\xE9", false},                          // Latin-1
        {"\xC0\xAF", false},                         // overlong "/"
        {"\xED\xA0\x80", false},                     // a surrogate
        {"\xF4\x90\x80\x80", false},                 // past U+10FFFF
    };
    for (const auto& [name, saved] : names) {
        EXPECT_EQ(save_login(name, "cookie"), saved) << name;
    }
    EXPECT_EQ(get_saved_logins().names(), std::vector<std::string>{names[0].first});
    EXPECT_EQ(onDisk().names(), std::vector<std::string>{names[0].first});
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

// Runs `steps` in a child process as another OS user than the file's owner: as root the child
// takes the unprivileged uid 65534; otherwise the file is made unreadable to its owner. The
// child's exit status is the result: 0 for success.
int runAsAnotherUser(const std::filesystem::path& file, const std::function<int()>& steps) {
    if (::geteuid() != 0) {
        ::chmod(file.c_str(), 0);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(90);
        }
        ::_exit(steps());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(FileMode, AFileThatExistsButCannotBeReadIsNeverReplaced) {
    // The game folder is shared by two OS users; the first one's file is private to them.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    putOnDisk(SavedLogins(3, 0, Pairs{{"player1", "one"}, {"player2", "two"}}));
    const std::string sharedBytes = readFile(path);
    const int result = runAsAnotherUser(path, [] {
        ScopedLineCapture capture;
        resetSavedLoginsState();
        if (!get_saved_logins().pairs.empty()) {
            return 1;
        }
        if (save_login("player3", "three")) {
            return 2;
        }
        const auto lines = capture.lines();
        if (lines.size() != 1 || lines[0].find(".users") == std::string::npos ||
            lines[0].find("three") != std::string::npos) {
            return 3;
        }
        select_login("player3");
        remove_login("player3");
        return 0;
    });
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(readFile(path), sharedBytes);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());

    // A file far larger than any store file is not one of ours either.
    const std::string large(17u << 20, 'x');
    writeFile(path, large);
    {
        ScopedLineCapture capture;
        EXPECT_FALSE(save_login("player3", "three"));
        EXPECT_EQ(capture.lines().size(), 1u);
        select_login("player1");
    }
    EXPECT_TRUE(readFile(path) == large) << "the large file was replaced";

    // Once the file can be read again, the saves go on, and nothing in the file is lost.
    putOnDisk(SavedLogins(3, 0, Pairs{{"player1", "one"}}));
    EXPECT_TRUE(save_login("player3", "three"));
    EXPECT_EQ(onDisk(), SavedLogins(3, -1, Pairs{{"player1", "one"}, {"player3", "three"}}));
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
