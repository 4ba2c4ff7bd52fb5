// Diagnostic lines with non-ASCII text on a Windows console. The console shows bytes in its
// own code page (437 or 850 on most machines), so UTF-8 written as bytes would show as "GrÃ¼ÃŸe".
#include <string>

#include <windows.h>
#include <gtest/gtest.h>

#include "platform/console.h"
#include "windows/windows_support.h"

namespace lks {
namespace {

using windows_testing::narrow;
using windows_testing::u8str;

// The text of the console row `fromBottom` rows above the cursor, without trailing blanks.
std::string consoleRow(HANDLE console, int fromBottom) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(console, &info)) {
        return "<no screen buffer>";
    }
    std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
    DWORD read = 0;
    const COORD start{0, static_cast<SHORT>(info.dwCursorPosition.Y - fromBottom)};
    ReadConsoleOutputCharacterW(console, row.data(), static_cast<DWORD>(row.size()), start, &read);
    row.resize(read);
    row.erase(row.find_last_not_of(L' ') + 1);
    return narrow(row);
}

// Standard output made a console for as long as it lives, when it is none (the test run's
// output is a pipe or a file): a console of the process's own, as a player's double-clicked
// launcher started from a command prompt has one.
class ConsoleOnStandardOutput {
public:
    ConsoleOnStandardOutput() : previous_(GetStdHandle(STD_OUTPUT_HANDLE)) {
        DWORD mode = 0;
        if (GetConsoleMode(previous_, &mode)) {
            console_ = previous_;
            return;
        }
        AllocConsole(); // fails when the process has one already, which serves as well
        opened_ =
            CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (opened_ != INVALID_HANDLE_VALUE && GetConsoleMode(opened_, &mode)) {
            SetStdHandle(STD_OUTPUT_HANDLE, opened_);
            console_ = opened_;
        }
    }
    ~ConsoleOnStandardOutput() {
        if (opened_ != INVALID_HANDLE_VALUE) {
            SetStdHandle(STD_OUTPUT_HANDLE, previous_);
            CloseHandle(opened_);
        }
    }
    ConsoleOnStandardOutput(const ConsoleOnStandardOutput&) = delete;
    ConsoleOnStandardOutput& operator=(const ConsoleOnStandardOutput&) = delete;

    // Null when no console could be had.
    HANDLE console() const { return console_; }

private:
    HANDLE previous_;
    HANDLE opened_ = INVALID_HANDLE_VALUE;
    HANDLE console_ = nullptr;
};

TEST(ConsoleOnWindows, NonAsciiLinesReachTheConsoleAsTheirCharacters) {
    const ConsoleOnStandardOutput made;
    const HANDLE console = made.console();
    ASSERT_NE(console, nullptr) << "standard output could not be made a console";
    const UINT codePage = GetConsoleOutputCP();
    for (const char8_t* text : {u8"Grüße, Jörg ✓", u8"日本語のテキスト", u8"plain ASCII"}) {
        writeLine(u8str(text));
        EXPECT_EQ(consoleRow(console, 1), u8str(text)) << "console code page " << codePage;
    }
    // The console's code page is the player's: the launcher leaves it as it found it.
    EXPECT_EQ(GetConsoleOutputCP(), codePage);
}

} // namespace
} // namespace lks
