#include <stdexcept>

#include <gtest/gtest.h>

#include "launcher/launcher.h"

namespace lks {
namespace {

struct VersionCase {
    const char* candidate;
    const char* running;
    bool newer;
};

class VersionCmp : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionCmp, ComparesPartsAsNumbers) {
    const VersionCase& c = GetParam();
    EXPECT_EQ(versionCmp(c.candidate, c.running), c.newer) << c.candidate << " vs " << c.running;
}

INSTANTIATE_TEST_SUITE_P(
    Table, VersionCmp,
    ::testing::Values(VersionCase{"1.5.10", "1.5.4", true}, VersionCase{"1.5.5", "1.5.4", true},
                      VersionCase{"2.0.0", "1.5.4", true}, VersionCase{"1.5.4", "1.5.4", false},
                      VersionCase{"1.05.4", "1.5.4", false}, VersionCase{"1.5.3", "1.5.4", false},
                      VersionCase{"1.4.99", "1.5.4", false},
                      // Another number of parts is never an update.
                      VersionCase{"1.6", "1.5.4", false}, VersionCase{"1.5.4.1", "1.5.4", false},
                      VersionCase{"2", "1.5.4", false}, VersionCase{"0.0.0", "1.5.4", false},
                      // Compared as numbers, not as texts.
                      VersionCase{"1.10.0", "1.9.0", true}, VersionCase{"1.9.0", "1.10.0", false}));

TEST(VersionCmp, PartThatIsNotAWholeNumberFails) {
    for (const char* bad : {"1.5.x", "1..4", "1.5.4 beta", "1.5.", "a.b.c"}) {
        EXPECT_THROW(versionCmp(bad, "1.5.4"), std::invalid_argument) << bad;
    }
    // Lengths differ: the parts are never looked at.
    EXPECT_FALSE(versionCmp("x.y", "1.5.4"));
}

} // namespace
} // namespace lks
