// The fault soak of the test command for as long as asked, with the same checks and figures.
// Usage: soak-bench SEED SECONDS [--verbose]. Exit status 1 when a rule was broken.

#include "soak.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SEED SECONDS [--verbose]\n", argv[0]);
        return 2;
    }
    lks::testing::SoakOptions options;
    options.seed = static_cast<unsigned>(std::stoul(argv[1]));
    options.duration = std::chrono::seconds(std::stol(argv[2]));
    options.child = LKS_SOAK_CHILD;
    options.verbose = argc > 3 && std::strcmp(argv[3], "--verbose") == 0;
    const lks::testing::SoakFigures figures = lks::testing::runSoak(options);
    std::printf("soak seed %u: %s\n", options.seed, lks::testing::describe(figures).c_str());
    for (const std::string& problem : figures.problems) {
        std::printf("PROBLEM %s\n", problem.c_str());
    }
    return figures.problems.empty() ? 0 : 1;
}
