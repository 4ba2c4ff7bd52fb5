#pragma once
// The store tests' fixture: a store file of its own in a temporary directory, and no way to
// the session bus of the person running the tests.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace lks::testing {

// Points the store at <directory>/.users and resets the process-wide store state.
std::filesystem::path useStoreIn(const std::filesystem::path& directory);

// Makes sure no test reaches the session bus of the person running it: every credential-store
// call then finds no store, unless a wrapper started a private bus for this process.
void isolateFromUserSessionBus();

class StoreTest : public ::testing::Test {
protected:
    explicit StoreTest(TemporaryDirectory::Where where = TemporaryDirectory::Where::Disk)
        : dir("lks-store-", where) {}
    void SetUp() override;
    // The store file's text.
    std::string text() const;

    TemporaryDirectory dir;
    std::filesystem::path path;
};

// A store in file mode: the first listing found no credential store.
class FileModeStoreTest : public StoreTest {
protected:
    using StoreTest::StoreTest;
    void SetUp() override;
};

} // namespace lks::testing
