#pragma once
// The fault soak: many short patch runs of a small release against three local mirrors that
// misbehave at random, the patch-run process killed at random moments and at the worst ones
// on purpose. After every round each file holds its old or its new bytes, no run outlived its
// bound, and every file a finished run called up to date is right. A last run with healthy
// mirrors must leave every file exact and nothing beside the files.

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace lks::testing {

struct SoakOptions {
    unsigned seed = 1;
    // Rounds start until this much time has passed (the last round and the final run come on
    // top).
    std::chrono::seconds duration{100};
    // The patch-run process: patcher_soak_child.
    std::string child;
    // Lines on standard output as the soak goes (one per round).
    bool verbose = false;
};

struct SoakFigures {
    int rounds = 0;
    int kills = 0;
    // Kills at a chosen moment of an update (after the last byte, before and after the rename).
    std::map<std::string, int> killsAt;
    int finishedRuns = 0;
    // Mirror faults drawn, by kind ("healthy" counts too but is no fault).
    std::map<std::string, int> draws;
    int faults = 0;
    double longestRunSeconds = 0;
    double boundSeconds = 0;
    // Whatever broke a rule; the soak stops at the first round with any.
    std::vector<std::string> problems;
};

SoakFigures runSoak(const SoakOptions& options);

// The figures as lines for a log: rounds, kills, faults.
std::string describe(const SoakFigures& figures);

} // namespace lks::testing
