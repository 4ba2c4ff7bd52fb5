#pragma once
// A local HTTPS service for the launcher: launcher information, mirror list and manifest
// (an empty release, so the patch run has nothing to do), and an account server whose
// replies each test scripts. A fake engine in a temporary game directory records what it
// was given and exits with the code the test chooses.

#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher_run.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/test_https_server.h"

namespace lks::testing {

class LauncherTest : public ::testing::Test {
public:
    LauncherTest();
    ~LauncherTest() override;

    // The replies of the account server, one per login request, in order.
    void scriptLogin(std::vector<Reply> replies);
    std::vector<RecordedRequest> loginRequests() const;

    // An engine that writes its working directory and the three variables into `record`
    // (appending, one block per game) and exits with `exitCode`.
    void writeEngine(int exitCode);
    std::string engineRecord() const;

    // The messages every login starts with: the cleared status line, the prompt, the update.
    static std::vector<Message> upToLogin();
    static std::vector<Message> patchMessages();

    TestHttpsServer server;
    TemporaryDirectory game;
    WorkingDirectoryGuard keepWorkingDirectory;

private:
    mutable std::mutex mutex_;
    std::deque<Reply> loginReplies_;
};

// Expected message sequences are compared whole, with both sides printed on a mismatch.
#define EXPECT_MESSAGES(actual, expected)                                                          \
    EXPECT_EQ(actual, expected) << "actual:\n"                                                     \
                                << ::lks::testing::describeAll(actual) << "expected:\n"            \
                                << ::lks::testing::describeAll(expected)

std::vector<Message> concat(std::vector<std::vector<Message>> parts);

} // namespace lks::testing
