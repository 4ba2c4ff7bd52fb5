// Starting a child on Windows: the command line the system splits back into the same
// arguments, an environment block of the child's own, and the exit code as the system gives it.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <windows.h>
#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/windows/utf16.h"
#include "windows/windows_support.h"

namespace lks {
namespace {

namespace fs = std::filesystem;
using namespace windows_testing;

struct Report {
    std::string commandLine;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
};

Report readReport(const fs::path& file) {
    Report report;
    for (const std::string& line : lines(readWholeFile(file))) {
        if (line.rfind("cmdline:", 0) == 0) {
            report.commandLine = line.substr(8);
        } else if (line.rfind("arg:", 0) == 0) {
            report.arguments.push_back(line.substr(4));
        } else if (line.rfind("env:", 0) == 0) {
            report.environment.push_back(line.substr(4));
        }
    }
    return report;
}

std::string variable(const Report& report, const std::string& name) {
    for (const std::string& entry : report.environment) {
        if (entry.rfind(name + "=", 0) == 0) {
            return entry.substr(name.size() + 1);
        }
    }
    return "<unset>";
}

// The game's place: a directory whose path needs quoting, the engine under its own name.
class GameDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy_file(childProgram(), dir / "LKSEngine64.exe");
        report = dir / u8"report ü.txt";
    }

    ChildOptions withReport() const {
        ChildOptions options;
        options.environment = {{"LKS_CHILD_REPORT", utf8(report)}};
        return options;
    }

    TemporaryDirectory dir;
    fs::path report;
};

// The launch itself: "./LKSEngine64" from the game directory, the system adding ".exe".
TEST_F(GameDirectory, TheEngineStartsByItsRelativeNameFromTheGameDirectory) {
    CurrentDirectory inside(dir.path());
    ChildProcess game = ChildProcess::start("./LKSEngine64", withReport());
    ASSERT_EQ(waitForExit(game), 0);
    const Report seen = readReport(report);
    ASSERT_FALSE(seen.arguments.empty());
    EXPECT_EQ(seen.arguments[0], "./LKSEngine64");
    EXPECT_EQ(seen.arguments.size(), 1u) << seen.commandLine;
}

// A full path with spaces must reach the system quoted: unquoted, "C:\lks wine ..." would be
// searched as "C:\lks.exe", "C:\lks wine.exe", ... and another program could be started, and
// the child would split its own name into several arguments. Wine hides this: it quotes an
// unquoted program name in the command line it hands the child, which Windows does not.
TEST_F(GameDirectory, AProgramPathWithSpacesAndNonAsciiLettersIsOneArgument) {
    ChildProcess game = ChildProcess::start(utf8(dir / "LKSEngine64.exe"), withReport());
    ASSERT_EQ(waitForExit(game), 0);
    const Report seen = readReport(report);
    ASSERT_EQ(seen.arguments.size(), 1u) << seen.commandLine;
    EXPECT_EQ(seen.arguments[0], utf8(dir / "LKSEngine64.exe"));
}

TEST_F(GameDirectory, ArgumentsArriveAsGivenWhateverTheyContain) {
    const std::vector<std::string> given = {
        "report",
        "plain",
        "with space",
        "",
        "say \"hi\"",
        "\"",
        R"(C:\Program Files\)",
        R"(trailing\\)",
        R"(back\slash)",
        R"(back\\"quote)",
        "tab\there",
        u8str(u8"Grüße ✓"),
        "%PATH% & | < > ^",
    };
    ChildOptions options = withReport();
    options.arguments = given;
    ChildProcess child = ChildProcess::start(utf8(dir / "LKSEngine64.exe"), options);
    ASSERT_EQ(waitForExit(child), 0);
    const Report seen = readReport(report);
    ASSERT_EQ(seen.arguments.size(), given.size() + 1) << seen.commandLine;
    for (std::size_t i = 0; i < given.size(); ++i) {
        EXPECT_EQ(seen.arguments[i + 1], given[i])
            << "argument " << i << " of " << seen.commandLine;
    }
}

// The login reaches the engine alone: the launcher's own environment never holds it, so no
// later program (a browser opened for a link) inherits it. The block the child gets is sorted
// without regard to case, as Windows keeps it, and a variable the launcher also has is
// replaced whatever the case of its name.
TEST_F(GameDirectory, TheEnvironmentGivenToTheGameReachesItAloneSortedAndReplaced) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"LKS_TEST_OWN", L"the launcher's own"));
    ASSERT_TRUE(SetEnvironmentVariableW(L"Lks_Gameserver", L"stale"));
    // Sorted by upper case, "LKSZ" comes before "LKS_", by lower case after it.
    ASSERT_TRUE(SetEnvironmentVariableW(L"LKSZ_ORDER", L"z"));
    ChildOptions options = withReport();
    options.environment.emplace_back("LKS_PLAYCOOKIE", u8str(u8"cookie with spaces & ü"));
    options.environment.emplace_back("LKS_GAMESERVER", "game.example:7777");
    options.environment.emplace_back("LKS_PERSISTCOOKIE", "1");
    options.environment.emplace_back("A_FIRST", "a");
    ChildProcess game = ChildProcess::start(utf8(dir / "LKSEngine64.exe"), options);
    ASSERT_EQ(waitForExit(game), 0);
    const Report seen = readReport(report);

    EXPECT_EQ(variable(seen, "LKS_PLAYCOOKIE"), u8str(u8"cookie with spaces & ü"));
    EXPECT_EQ(variable(seen, "LKS_GAMESERVER"), "game.example:7777");
    EXPECT_EQ(variable(seen, "Lks_Gameserver"), "<unset>");
    EXPECT_EQ(variable(seen, "LKS_PERSISTCOOKIE"), "1");
    EXPECT_EQ(variable(seen, "LKS_TEST_OWN"), "the launcher's own");
    std::vector<std::string> names;
    for (const std::string& entry : seen.environment) {
        const std::string name = entry.substr(0, entry.find('=', 1));
        // Wine sets its own variables and the system's two in every process it starts, after
        // the block it was given; Windows passes the block as it is.
        if (name.rfind("WINE", 0) == 0 || name == "SystemDrive" || name == "SystemRoot") {
            continue;
        }
        names.push_back(name);
    }
    const auto before = [](const std::string& a, const std::string& b) {
        return CompareStringOrdinal(widen(a).c_str(), -1, widen(b).c_str(), -1, TRUE) ==
               CSTR_LESS_THAN;
    };
    std::string order;
    for (const std::string& name : names) {
        order += name + " ";
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), before)) << order;

    EXPECT_EQ(GetEnvironmentVariableW(L"LKS_PLAYCOOKIE", nullptr, 0), 0u);
    EXPECT_EQ(GetEnvironmentVariableW(L"LKS_PERSISTCOOKIE", nullptr, 0), 0u);
    SetEnvironmentVariableW(L"LKS_TEST_OWN", nullptr);
    SetEnvironmentVariableW(L"Lks_Gameserver", nullptr);
    SetEnvironmentVariableW(L"LKSZ_ORDER", nullptr);
}

struct ExitCase {
    std::vector<std::string> arguments;
    std::int64_t expected;
};

class ChildExitCode : public ::testing::TestWithParam<ExitCase> {};

// A crash is the exception's code, read as a non-negative number (0xC0000005 for an access
// violation), never a negative one: it counts as any other code that is not 0 or 19.
TEST_P(ChildExitCode, IsTheSystemsCodeReadAsNonNegative) {
    ChildOptions options;
    options.arguments = GetParam().arguments;
    ChildProcess child = ChildProcess::start(utf8(childProgram()), options);
    EXPECT_EQ(waitForExit(child), GetParam().expected);
    EXPECT_EQ(child.poll(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Engines, ChildExitCode,
                         ::testing::Values(ExitCase{{"exit", "0"}, 0}, ExitCase{{"exit", "19"}, 19},
                                           ExitCase{{"exit", "3"}, 3},
                                           ExitCase{{"exit", "-1"}, 0xFFFFFFFFll},
                                           ExitCase{{"crash"}, 0xC0000005ll}));

TEST(ChildProcess, AMissingEngineFailsToStart) {
    TemporaryDirectory dir;
    CurrentDirectory inside(dir.path());
    EXPECT_THROW(ChildProcess::start("./LKSEngine64", {}), std::system_error);
}

} // namespace
} // namespace lks
