// Thread names where Windows shows them (debuggers, crash dumps): SetThreadDescription,
// looked up at run time and read back with GetThreadDescription.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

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

// Kept threads carry their numbered name, and an idle one serves the next job.
TEST(ThreadNamesOnWindows, KeptThreadsAreNumberedAndServeTheNextJob) {
    auto* kept = new KeptThreads("Bz2-Stream", std::chrono::seconds(30)); // outlives its threads
    std::vector<std::string> seen;
    for (int job = 0; job < 2; ++job) {
        std::promise<std::string> name;
        ASSERT_TRUE(kept->run([&name] { name.set_value(currentDescription()); }));
        seen.push_back(name.get_future().get());
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the thread goes idle
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Bz2-Stream-1", "Bz2-Stream-1"}));
}

} // namespace
} // namespace lks
