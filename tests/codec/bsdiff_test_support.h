#pragma once
// What the patch tests share: contents served by position as a file on disk is, and Debian's
// bspatch as the judge of what a valid patch must give.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "codec/bsdiff.h"
#include "peer_tools.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lks::test {

// The old contents served by position, as the launcher reads a file on disk; every read must
// lie inside them.
class StringOldSource : public BsdiffOldSource {
public:
    explicit StringOldSource(std::string_view data) : data_(data) {}
    std::uint64_t size() const override { return data_.size(); }
    void readAt(std::uint64_t offset, char* out, std::size_t count) override {
        if (offset > data_.size() || count > data_.size() - offset) {
            throw std::logic_error("read outside the old contents");
        }
        std::memcpy(out, data_.data() + offset, count);
        largestRead = std::max(largestRead, count);
    }
    std::size_t largestRead = 0;

private:
    std::string_view data_;
};

// Debian's bspatch on the same old file and patch: what a valid patch must give.
inline std::string bspatchResult(std::string_view old, const std::string& patch) {
    testing::TemporaryDirectory dir;
    testing::writeFile(dir / "old", old);
    testing::writeFile(dir / "patch", patch);
    if (runTool({"bspatch", (dir / "old").string(), (dir / "new").string(),
                 (dir / "patch").string()}) != 0) {
        throw std::runtime_error("bspatch refused the patch");
    }
    return testing::readFile(dir / "new");
}

} // namespace lks::test
