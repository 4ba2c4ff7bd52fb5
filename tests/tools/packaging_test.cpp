// The Linux packaging: the desktop entry and the AppStream metainfo pass their validators,
// and the installed entry point puts the game in the player's data directory.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Resolved against LKS_SOURCE_ROOT, which the build has to define, so the checks read the
// packaging files from the source tree.
const fs::path kPackaging = fs::path(LKS_SOURCE_ROOT) / "packaging";

// Gives the command's exit code, or -1 when the status from std::system does not report a normal
// exit, as when the shell is killed by a signal.
int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Trailing newlines are stripped so a report ending in "\n" still compares equal. A file that
// cannot be opened yields an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

TEST(Packaging, DesktopEntryAndMetainfoValidate) {
    // The path is wrapped in single quotes so a source root with spaces still reaches the
    // validator as one argument.
    EXPECT_EQ(run("desktop-file-validate '" +
                  (kPackaging / "com.larkspiregame.Launcher.desktop").string() + "'"),
              0);
    // --no-net keeps the validator off the network. Its report goes to /dev/null, so only the exit
    // code is judged.
    EXPECT_EQ(run("appstreamcli validate --no-net '" +
                  (kPackaging / "com.larkspiregame.Launcher.metainfo.xml").string() +
                  "' >/dev/null"),
              0);
}

class WrapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps parallel test processes apart. remove_all clears
        // whatever an earlier run with the same id left behind.
        root_ = fs::temp_directory_path() / ("lks-wrapper-" + std::to_string(getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "home");
        fs::copy_file(kPackaging / "larkspire.sh", root_ / "bin" / "larkspire");
        // Stands in for the launcher: reports the game directory it was given.
        std::ofstream(root_ / "bin" / "larkspire-launcher")
            << "#!/bin/sh\nprintf '%s' \"${PATCHER_BASE-unset}\" > \"$REPORT\"\n";
        fs::permissions(root_ / "bin" / "larkspire-launcher", fs::perms::owner_all);
    }
    // Removes everything the wrapper created under the fake home and data directories along with
    // the scripts.
    void TearDown() override { fs::remove_all(root_); }

    // Runs the wrapper with a clean environment plus the given assignments.
    std::string gameDirectoryWith(const std::string& assignments) {
        const fs::path report = root_ / "report";
        fs::remove(report);
        // env -i drops the inherited environment, so the tester's own XDG_DATA_HOME or
        // PATCHER_BASE cannot leak in. For example, "PATCHER_BASE=/x" gives env -i
        // PATH=/usr/bin:/bin HOME='…/home' REPORT='…/report' PATCHER_BASE=/x '…/bin/larkspire'.
        const std::string command = "env -i PATH=/usr/bin:/bin HOME='" + (root_ / "home").string() +
                                    "' REPORT='" + report.string() + "' " + assignments + " '" +
                                    (root_ / "bin" / "larkspire").string() + "'";
        EXPECT_EQ(run(command), 0) << command;
        return readFile(report);
    }

    fs::path root_;
};

TEST_F(WrapperTest, GameGoesToTheDataDirectoryUnlessTheEnvironmentSaysOtherwise) {
    const std::string home = (root_ / "home").string();
    // With neither variable set, the game goes to HOME/.local/share/larkspire, and the next check
    // shows the directory is created.
    EXPECT_EQ(gameDirectoryWith(""), home + "/.local/share/larkspire");
    EXPECT_TRUE(fs::is_directory(home + "/.local/share/larkspire"));

    const std::string data = (root_ / "data").string();
    EXPECT_EQ(gameDirectoryWith("XDG_DATA_HOME='" + data + "'"), data + "/larkspire");
    EXPECT_TRUE(fs::is_directory(data + "/larkspire"));

    EXPECT_EQ(gameDirectoryWith("PATCHER_BASE=/somewhere/else"), "/somewhere/else");
    EXPECT_EQ(gameDirectoryWith("PATCHER_BASE="), "") << "an empty value is the player's choice";
}

} // namespace
