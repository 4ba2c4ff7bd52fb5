/*
 * Starts a helper program with posix_spawn, its standard output sent into a pipe. The constructor
 * blocks until the program writes five bytes, which must read "ready". The destructor sends
 * SIGTERM and reaps the child.
 */
#include "support/helper_process.h"

#include <csignal>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace lks::testing {

HelperProcess::HelperProcess(std::vector<std::string> arguments) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char ready[6] = {};
    // The parent's write end is closed before this read, so read sees end of file instead of
    // waiting if the child exits without writing.
    EXPECT_EQ(::read(out[0], ready, 5), 5);
    EXPECT_STREQ(ready, "ready");
    ::close(out[0]);
}

HelperProcess::~HelperProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

} // namespace lks::testing
