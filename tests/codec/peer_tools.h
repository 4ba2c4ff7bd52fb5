#pragma once
// Helpers for tests that check our compression and patch code against the real command-line
// tools: running a tool, and deterministic test data. Temporary directories and whole files
// come from the support library (support/temp_dir.h, support/files.h).

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace lks::test {

// Runs a tool found on PATH with its output streams sent to /dev/null; returns its exit
// status, or -1 when it did not exit normally.
inline int runTool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + args[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Data with the texture of an executable: runs of code-like bytes with repeated
// instruction patterns, small integers, text and zero padding.
inline std::string binaryLike(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out;
    out.reserve(size);
    std::vector<std::string> motifs;
    for (int i = 0; i < 64; ++i) {
        std::string motif(4 + rng() % 28, '\0');
        for (auto& c : motif) {
            c = static_cast<char>(rng() % 7 == 0 ? 0 : rng());
        }
        motifs.push_back(motif);
    }
    while (out.size() < size) {
        switch (rng() % 5) {
        case 0:
            out.append(std::string(rng() % 64, '\0'));
            break;
        case 1:
            out.append("function_" + std::to_string(rng() % 1000) + "_name\n");
            break;
        case 2: {
            const std::uint32_t value = rng() % 4096;
            out.append(reinterpret_cast<const char*>(&value), sizeof value);
            break;
        }
        default:
            out.append(motifs[rng() % motifs.size()]);
        }
    }
    out.resize(size);
    return out;
}

// A newer version of data: scattered insertions, deletions and changed bytes.
inline std::string mutate(std::string data, std::uint32_t seed, int edits) {
    std::mt19937 rng(seed);
    for (int i = 0; i < edits && !data.empty(); ++i) {
        const std::size_t at = rng() % data.size();
        switch (rng() % 3) {
        case 0:
            data.insert(at, binaryLike(1 + rng() % 200, rng()));
            break;
        case 1:
            data.erase(at, 1 + rng() % 200);
            break;
        default:
            for (std::size_t j = at; j < std::min(data.size(), at + 40); j += 1 + rng() % 8) {
                data[j] = static_cast<char>(data[j] + 1 + rng() % 5);
            }
        }
    }
    return data;
}

} // namespace lks::test
