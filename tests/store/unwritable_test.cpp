// A `.users` that can be read but not written (a read-only file, a read-only folder, a full
// disk), and one that is a symbolic link: saves fail plainly and later ones go on, and a link
// is written through, not replaced. File mode: this process has no session bus.
#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/atomicfile.h"
#include "platform/console.h"
#include "store/savedlogins.h"
#include "store/storefile.h"
#include "storetestsupport.h"

namespace lks {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using Pairs = SavedLogins::Pairs;

// The uid and gid the child switches to; it is given ownership of the test folders.
constexpr uid_t kUnprivileged = 65534;

// Runs `steps` in a forked child as the unprivileged user 65534, which, unlike root, meets
// file permissions. The child's report comes back: empty for success, else what went wrong.
// A child that hangs (a save waiting for ever) is ended by an alarm and reported.
std::string runAsUnprivilegedUser(const std::function<std::string()>& steps) {
    // Carries the child's report text to the parent.
    int report[2];
    if (::pipe(report) != 0) {
        return "no pipe";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        std::string result;
        // Groups are dropped and the gid is set before the uid, because once `setresuid` gives up
        // root the process can no longer change its groups.
        if (::setgroups(0, nullptr) != 0 ||
            ::setresgid(kUnprivileged, kUnprivileged, kUnprivileged) != 0 ||
            ::setresuid(kUnprivileged, kUnprivileged, kUnprivileged) != 0) {
            result = "cannot become user 65534";
        } else {
            ::alarm(60);
            try {
                result = steps();
            } catch (const std::exception& failure) {
                result = std::string("a failure escaped: ") + failure.what();
            }
        }
        // `_exit` rather than `exit`, so the child does not run the atexit handlers or static
        // destructors copied from the parent by fork.
        const ssize_t ignored = ::write(report[1], result.data(), result.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(report[1]);
    std::string result;
    char buffer[512];
    ssize_t n = 0;
    // Reads until EOF, which comes when the child's write end closes. The parent closed its own
    // copy first; otherwise the read would never end.
    while ((n = ::read(report[0], buffer, sizeof buffer)) > 0) {
        result.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A killed child's partial report is kept, and the signal is added; SIGALRM is called out as a
    // hung save.
    if (WIFSIGNALED(status)) {
        return result + " (the child died of signal " + std::to_string(WTERMSIG(status)) +
               (WTERMSIG(status) == SIGALRM ? ": a save never returned" : "") + ")";
    }
    return result;
}

// A tmpfs of its own over a folder, owned by the unprivileged user: a disk that can be filled.
class SmallDisk {
public:
    // The folder is created even if the mount fails, so a failed mount leaves a plain directory
    // and `mounted_` false. The 256k size and owner 65534 let the child fill the disk itself.
    explicit SmallDisk(const fs::path& at) : path_(at) {
        fs::create_directories(at);
        const std::string options = "size=256k,mode=0755,uid=" + std::to_string(kUnprivileged) +
                                    ",gid=" + std::to_string(kUnprivileged);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        // `MNT_DETACH` unmounts even while something still holds a file open there.
        if (mounted_) {
            ::umount2(path_.c_str(), MNT_DETACH);
        }
    }
    // Copying is deleted so only one object ever unmounts the folder.
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }

private:
    fs::path path_;
    bool mounted_ = false;
};

// Writes zeros until the disk is full.
void fillDisk(const fs::path& filler) {
    // The file is unbuffered so each `fwrite` reaches the disk at once; the loop stops at the
    // first short write, which is when the disk is full.
    std::FILE* file = std::fopen(filler.c_str(), "wb");
    if (file == nullptr) {
        return;
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    const std::string block(4096, '\0');
    while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
    }
    std::fclose(file);
}

// Sorted, so two listings compare equal whatever order the directory returns.
std::vector<std::string> entriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct Unwritable {
    const char* what;
    // Makes the store's folder unwritable in its way, and undoes it.
    std::function<void(const fs::path& folder)> make;
    std::function<void(const fs::path& folder)> undo;
};

class UnwritableStore : public testing::FileModeStoreTest {};

TEST_F(UnwritableStore, ASaveThatCannotWriteReturnsFalseAndLaterSavesGoOn) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user and to mount a small disk";
    }
    // 0755 lets the unprivileged child pass through the temporary directory to its own folders.
    fs::permissions(dir.path(), fs::perms(0755));
    const std::vector<Unwritable> cases = {
        {"a read-only file",
         [](const fs::path& folder) { fs::permissions(folder / ".users", fs::perms(0400)); },
         [](const fs::path& folder) { fs::permissions(folder / ".users", fs::perms(0600)); }},
        {"a read-only folder",
         [](const fs::path& folder) { fs::permissions(folder, fs::perms(0555)); },
         [](const fs::path& folder) { fs::permissions(folder, fs::perms(0755)); }},
        {"a full disk", [](const fs::path& folder) { fillDisk(folder / "filler"); },
         [](const fs::path& folder) { fs::remove(folder / "filler"); }},
    };
    for (const Unwritable& unwritable : cases) {
        SCOPED_TRACE(unwritable.what);
        // The case name is part of the folder name, so each case gets a fresh folder.
        const fs::path folder = dir / (std::string("game ") + unwritable.what);
        // Every case gets a mount, but only the full-disk case depends on it; the others also run
        // on a plain directory.
        const SmallDisk disk(folder);
        if (std::string(unwritable.what) == "a full disk" && !disk.mounted()) {
            ADD_FAILURE() << "cannot mount a tmpfs here";
            continue;
        }
        // Needed when no tmpfs was mounted, since the folder would otherwise belong to root.
        ASSERT_EQ(::chown(folder.c_str(), kUnprivileged, kUnprivileged), 0);

        const std::string report = runAsUnprivilegedUser([&]() -> std::string {
            // These run in the child, so the changed settings and reset state affect only the
            // child's copy of the process.
            const fs::path store = testing::useStoreIn(folder);
            get_saved_logins();
            if (!save_login("player1", "cookie-one")) {
                return "the first save failed";
            }
            const std::string before = readFile(store);
            unwritable.make(folder);
            // Listed after `make`, so the filler file counts as expected and only new leftovers
            // fail the check.
            const std::vector<std::string> entries = entriesOf(folder);
            ScopedLineCapture capture;
            // Both saves around the pick must return false, not only the first.
            if (save_login("player2", "cookie-two")) {
                return "a save that could not write reported success";
            }
            select_login("player1"); // a pick in the window
            if (save_login("player2", "cookie-two")) {
                return "the second save that could not write reported success";
            }
            // Compared byte for byte, so a partial or rewritten file is caught.
            if (readFile(store) != before) {
                return "the file changed";
            }
            if (entriesOf(folder) != entries) {
                return "something was left beside the file";
            }
            const auto lines = capture.lines();
            if (lines.empty()) {
                return "the failure was not reported";
            }
            // Each reported line must name .users and must not contain any cookie value, all of
            // which contain "cookie".
            for (const std::string& line : lines) {
                if (line.find(".users") == std::string::npos ||
                    line.find("cookie") != std::string::npos) {
                    return "unexpected line: " + line;
                }
            }
            unwritable.undo(folder);
            if (!save_login("player3", "cookie-three")) {
                return "a save once the file could be written again failed";
            }
            // The save after `undo` must also carry player2 from the failed saves. Selection 0 is
            // player1, the name picked in between.
            if (readStoreFile(store) != SavedLogins(3, 0,
                                                    Pairs{{"player1", "cookie-one"},
                                                          {"player2", "cookie-two"},
                                                          {"player3", "cookie-three"}})) {
                return "the file lacks what was saved meanwhile";
            }
            return "";
        });
        // An empty report means the child got through every step.
        EXPECT_EQ(report, "");
        // Checks the store folder and the working directory.
        EXPECT_FALSE(fs::exists(folder / "crash.txt"));
        EXPECT_FALSE(fs::exists("crash.txt"));
    }
}

// Players keep dotfiles in a repository and link them into place.
TEST_F(UnwritableStore, ALinkedStoreFileIsReplacedWhereItLivesAndTheLinkStays) {
    struct Link {
        const char* what;
        fs::path target; // as the link holds it, relative to the game folder when relative
        bool chain;      // through a second link
        bool exists;     // the linked file exists before the first save
    };
    // The relative target is resolved from the folder holding the link, so ".." climbs from "game"
    // to `dir`.
    const std::vector<Link> links = {
        {"absolute", dir / "dot files" / "larkspire users", false, true},
        {"relative", fs::path("..") / "dot files" / "larkspire users", false, true},
        {"a chain of links", dir / "dot files" / "larkspire users", true, true},
        {"not yet there", dir / "dot files" / "larkspire users", false, false},
    };
    for (const Link& link : links) {
        SCOPED_TRACE(link.what);
        // Both folders are rebuilt, so each case starts without the previous case's links or file.
        fs::remove_all(dir / "game");
        fs::remove_all(dir / "dot files");
        fs::create_directories(dir / "game");
        fs::create_directories(dir / "dot files");
        const fs::path real = dir / "dot files" / "larkspire users";
        if (link.exists) {
            // Without this the link dangles, and the first save has to create the file through it.
            writeStoreFile(real, SavedLogins(3, -1, Pairs{{"player0", "cookie-zero"}}));
        }
        fs::path linkTarget = link.target;
        if (link.chain) {
            // Chain: .users points to "middle", which points to the real file.
            fs::create_symlink(real, dir / "dot files" / "middle");
            linkTarget = dir / "dot files" / "middle";
        }
        fs::create_symlink(linkTarget, dir / "game" / ".users");

        // The store path is the link itself, not the file it resolves to.
        const fs::path store = testing::useStoreIn(dir / "game");
        get_saved_logins();
        ASSERT_TRUE(save_login("player1", "cookie-one"));
        select_login("player1");

        // The link must still be a link, with its target text unchanged.
        ASSERT_TRUE(fs::is_symlink(store));
        EXPECT_EQ(fs::read_symlink(store), linkTarget);
        // The real file must stay a regular file, not be replaced by a link.
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(real)));
        const Pairs expected = link.exists
                                   ? Pairs{{"player0", "cookie-zero"}, {"player1", "cookie-one"}}
                                   : Pairs{{"player1", "cookie-one"}};
        // Selection is player1's index: 1 when player0 comes before it, else 0.
        EXPECT_EQ(readStoreFile(real), SavedLogins(3, link.exists ? 1 : 0, expected));
        // Nothing may be left beside the link, and nothing beside the real file apart from the
        // chain's link.
        EXPECT_EQ(entriesOf(dir / "game"), std::vector<std::string>{".users"});
        const std::vector<std::string> beside = entriesOf(dir / "dot files");
        EXPECT_EQ(beside, link.chain ? (std::vector<std::string>{"larkspire users", "middle"})
                                     : std::vector<std::string>{"larkspire users"});
        // 0600 even when the file was first created through a dangling link.
        EXPECT_EQ(fs::status(real).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
}

} // namespace
} // namespace lks
