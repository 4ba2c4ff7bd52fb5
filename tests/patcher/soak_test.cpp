// The fault soak as part of the test command: rounds for 80 seconds, then the worst moments on
// purpose and a last healthy run: about two minutes in all.

#include "soak.h"

#include <cstdio>

#include <gtest/gtest.h>

namespace lks {
namespace {

TEST(FaultSoak, EveryFileIsOldOrNewAfterEveryRoundAndExactAtTheEnd) {
    testing::SoakOptions options;
    options.seed = 20261217;
    options.duration = std::chrono::seconds(80);
    options.child = LKS_SOAK_CHILD;
    const testing::SoakFigures figures = testing::runSoak(options);
    std::printf("soak: %s\n", testing::describe(figures).c_str());
    for (const std::string& problem : figures.problems) {
        ADD_FAILURE() << problem;
    }
    // A soak that never got to kill or to draw a fault proves nothing.
    EXPECT_GT(figures.kills, 0);
    EXPECT_GT(figures.faults, 0);
    EXPECT_GT(figures.finishedRuns, 0);
}

} // namespace
} // namespace lks
