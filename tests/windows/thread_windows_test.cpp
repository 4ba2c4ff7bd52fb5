// Thread names where Windows shows them (debuggers, crash dumps): SetThreadDescription,
// looked up at run time and read back with GetThreadDescription.
#include <string>

#include <windows.h>
#include <gtest/gtest.h>

#include "platform/thread.h"
#include "windows/windows_support.h"

namespace lks {
namespace {

using windows_testing::narrow;
using windows_testing::u8str;

// Wine has both functions (kernelbase) since 5.x; Windows since 10 1607.
std::string currentDescription() {
    using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const auto get = reinterpret_cast<GetThreadDescriptionFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (get == nullptr) {
        return "<no GetThreadDescription>";
    }
    PWSTR description = nullptr;
    if (FAILED(get(GetCurrentThread(), &description))) {
        return "<failed>";
    }
    const std::string name = narrow(description);
    LocalFree(description);
    return name;
}

TEST(ThreadNamesOnWindows, AThreadCarriesItsFullNameNotTheShortForm) {
    for (const ThreadName& name :
         {ThreadName("Launcher-Thread"), ThreadName("Patcher-Worker-12", "PatchWorker-12"),
          ThreadName(u8str(u8"Grüße-Thread-mit-einem-langen-Namen"))}) {
        std::string seen;
        std::thread thread = startThread(name, [&seen] { seen = currentDescription(); });
        thread.join();
        EXPECT_EQ(seen, name.full);
    }
}

TEST(ThreadNamesOnWindows, PartsOfAComputationAreNumbered) {
    std::vector<std::string> seen(3);
    runInParallel("Bz2-Decode", 3,
                  [&seen](std::size_t part) { seen[part] = currentDescription(); });
    EXPECT_EQ(seen[1], "Bz2-Decode-1");
    EXPECT_EQ(seen[2], "Bz2-Decode-2");
}

} // namespace
} // namespace lks
