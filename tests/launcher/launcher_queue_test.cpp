// A login queue that answers "delayed" a thousand times: the launcher cycles through its
// states at a constant stack depth, on a thread with a small stack. Its own binary, as a
// thousand HTTPS exchanges take a while.

#include <algorithm>

#include "launcher_fixture.h"

namespace lks::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(LauncherTest, AThousandQueueRepliesRunOnASmallStackWithoutGrowth) {
    constexpr int kPasses = 1000;
    // Sent in one piece: a reply written in several small pieces waits for delayed
    // acknowledgements on every pass.
    const std::string queued = R"({"success": "delayed", "eta": 0, "queueToken": "q"})";
    std::vector<Reply> replies(
        kPasses, Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(queued.size()) +
                            "\r\nConnection: close\r\n\r\n" + queued));
    replies.push_back(Reply::json(R"({"success": "true", "cookie": "c", "gameserver": "gs"})"));
    scriptLogin(replies);
#if defined(__SANITIZE_ADDRESS__)
    LauncherRun run(1024 * 1024); // instrumented frames are larger
#else
    LauncherRun run(256 * 1024);
#endif
    run.postCredentials("player", "secret", false);
    run.start();
    ASSERT_TRUE(run.stopAtCredentials(std::chrono::seconds(600)));
    EXPECT_EQ(run.launcher().state, "GetCredentials");
    EXPECT_EQ(loginRequests().size(), kPasses + 1u);

    // Every pass through Delayed waits from the same stack depth.
    const auto sleeps = run.sleeps();
    const auto addresses = run.sleepStackAddresses();
    std::vector<std::uintptr_t> queueWaits;
    for (std::size_t i = 0; i < sleeps.size(); ++i) {
        if (sleeps[i] == 1s) {
            queueWaits.push_back(addresses[i]);
        }
    }
    ASSERT_EQ(queueWaits.size(), static_cast<std::size_t>(kPasses));
    EXPECT_EQ(std::count(queueWaits.begin(), queueWaits.end(), queueWaits.front()), kPasses);
}

} // namespace
} // namespace lks::testing
