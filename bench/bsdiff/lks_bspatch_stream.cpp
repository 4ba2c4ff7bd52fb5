// lks-bspatch-stream OLD NEW PATCH: applies the BSDIFF40 PATCH to OLD and writes NEW as the
// launcher does: OLD read by position, NEW written as it is made, neither held whole.

#include <cstdio>
#include <exception>

#include "codec/bsdiff.h"
#include "platform/readonlyfile.h"
#include "whole_file.h"

namespace {

// Adapts a ReadOnlyFile to the source interface bsdiffApplyStreaming reads OLD through, passing
// size queries and positioned reads straight to the file.
class FileSource : public lks::BsdiffOldSource {
public:
    explicit FileSource(const lks::ReadOnlyFile& file) : file_(file) {}
    std::uint64_t size() const override { return file_.size(); }
    void readAt(std::uint64_t offset, char* out, std::size_t count) override {
        file_.readAt(offset, out, count);
    }

private:
    // Only a reference is held, so the ReadOnlyFile must outlive this object; in main, oldFile is
    // declared before source.
    const lks::ReadOnlyFile& file_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s OLD NEW PATCH\n", argv[0]);
        return 2;
    }
    try {
        lks::ReadOnlyFile oldFile;
        if (!oldFile.open(argv[1])) {
            throw std::runtime_error(*oldFile.openError());
        }
        // Only the patch is held whole in memory. OLD is read through the file by position, and
        // NEW leaves through the callback below.
        const std::string patch = lks::bench::readWholeFile(argv[3]);
        std::FILE* out = std::fopen(argv[2], "wb");
        if (!out) {
            throw std::runtime_error(std::string("cannot write ") + argv[2]);
        }
        FileSource source(oldFile);
        // Each piece of NEW is written as soon as it is produced. A short write throws out of the
        // callback, which aborts the apply and reaches the catch below.
        lks::bsdiffApplyStreaming(source, patch, [&](std::string_view piece) {
            if (std::fwrite(piece.data(), 1, piece.size(), out) != piece.size()) {
                throw std::runtime_error("write failed");
            }
        });
        // fclose flushes stdio's buffer, so a failure here means the tail of NEW may not have
        // reached the file.
        if (std::fclose(out) != 0) {
            throw std::runtime_error("write failed");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lks-bspatch-stream: %s\n", e.what());
        return 1;
    }
    return 0;
}
