/*
 * Keeps one global handler in an atomic, so setting and calling it need no lock; testPoint calls
 * it only when one is set.
 */
#include "patcher/testpoints.h"

#include <atomic>

namespace lks {
namespace {

std::atomic<TestPointHandler> installed{nullptr};

} // namespace

void setTestPointHandler(TestPointHandler handler) {
    installed.store(handler);
}

void testPoint(const char* moment) {
    if (const TestPointHandler handler = installed.load()) {
        handler(moment);
    }
}

} // namespace lks
