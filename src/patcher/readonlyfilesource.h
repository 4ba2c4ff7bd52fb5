#pragma once
// A file opened read-only, as the patch code reads versions of a game file: by position.

#include "codec/bsdiff.h"
#include "platform/readonlyfile.h"

namespace lks {

class ReadOnlyFileSource : public BsdiffOldSource {
public:
    explicit ReadOnlyFileSource(const ReadOnlyFile& file) : file_(file) {}
    std::uint64_t size() const override { return file_.size(); }
    void readAt(std::uint64_t offset, char* out, std::size_t count) override {
        file_.readAt(offset, out, count);
    }

private:
    const ReadOnlyFile& file_;
};

} // namespace lks
