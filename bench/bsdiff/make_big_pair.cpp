// lks-bench-big-pair OLD NEW PATCH MiB [CHANGED]: writes the large pair of the big-file patch
// benchmark and the BSDIFF40 patch between them, without ever holding a file; CHANGED, when
// given, gets NEW's changed and inserted bytes in order (what an ideal patch must carry). OLD is
// random bytes; NEW is OLD with 4 KiB changed every 48 MiB and 1 MiB of new bytes inserted in the
// middle. The patch is what a diff finds for such a pair: one diff run up to the insertion (zero
// but for the changed stretches), the inserted bytes as an extra run, one diff run for the rest,
// each block a single bzip2 stream at level 9 as bsdiff writes them, so Debian's bspatch applies
// it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/bsdiff_format.h"
#include "codec/bz2.h"

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kEditEvery = 48 * kMiB;
constexpr std::uint64_t kEditSize = 4096;
constexpr std::uint64_t kInsertSize = kMiB;
constexpr std::size_t kPiece = 4 * kMiB;

// The same random byte for the same position, so OLD can be read back without reading it.
std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

void fill(char* out, std::uint64_t from, std::size_t count, std::uint64_t seed) {
    for (std::size_t i = 0; i < count;) {
        const std::uint64_t at = from + i;
        const std::uint64_t word = mix((at / 8) ^ seed);
        out[i] = static_cast<char>(word >> (8 * (at % 8)));
        ++i;
    }
}

bool edited(std::uint64_t oldPos) {
    return oldPos % kEditEvery >= kEditEvery / 2 &&
           oldPos % kEditEvery < kEditEvery / 2 + kEditSize;
}

// The byte NEW has where OLD has `old` at oldPos: changed within the edited stretches.
char newByte(char old, std::uint64_t oldPos) {
    return edited(oldPos) ? static_cast<char>(old ^ static_cast<char>(mix(oldPos) | 1)) : old;
}

std::FILE* openOut(const char* path) {
    std::FILE* file = std::fopen(path, "wb");
    if (!file) {
        throw std::runtime_error(std::string("cannot write ") + path);
    }
    return file;
}

void put(std::FILE* file, const char* data, std::size_t size) {
    if (std::fwrite(data, 1, size, file) != size) {
        throw std::runtime_error("write failed");
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s OLD NEW PATCH MiB [CHANGED]\n", argv[0]);
        return 2;
    }
    try {
        const std::uint64_t oldSize = std::strtoull(argv[4], nullptr, 10) * kMiB;
        const std::uint64_t middle = oldSize / 2 + 12345;
        std::FILE* oldFile = openOut(argv[1]);
        std::FILE* newFile = openOut(argv[2]);
        std::string inserted(kInsertSize, '\0');
        fill(inserted.data(), 0, inserted.size(), 0x1234);

        std::string changed;
        std::string diffZ;
        lks::Bz2StreamCompressor diff([&](std::string_view piece) { diffZ.append(piece); });
        std::vector<char> oldPiece(kPiece);
        std::vector<char> newPiece(kPiece);
        std::vector<char> diffPiece(kPiece);
        for (std::uint64_t at = 0; at < oldSize;) {
            std::size_t count =
                static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, oldSize - at));
            if (at < middle) {
                count = static_cast<std::size_t>(std::min<std::uint64_t>(count, middle - at));
            }
            fill(oldPiece.data(), at, count, 0x5eed);
            for (std::size_t i = 0; i < count; ++i) {
                newPiece[i] = newByte(oldPiece[i], at + i);
                if (edited(at + i)) {
                    changed += newPiece[i];
                }
                diffPiece[i] = static_cast<char>(newPiece[i] - oldPiece[i]);
            }
            put(oldFile, oldPiece.data(), count);
            put(newFile, newPiece.data(), count);
            diff.feed(std::string_view(diffPiece.data(), count));
            at += count;
            if (at == middle) {
                put(newFile, inserted.data(), inserted.size());
                changed += inserted;
            }
        }
        diff.finish();
        if (std::fclose(oldFile) != 0 || std::fclose(newFile) != 0) {
            throw std::runtime_error("write failed");
        }
        if (argc == 6) {
            std::FILE* changedFile = openOut(argv[5]);
            put(changedFile, changed.data(), changed.size());
            if (std::fclose(changedFile) != 0) {
                throw std::runtime_error("write failed");
            }
        }

        std::string control(3 * lks::bsdiff_format::kTripleSize, '\0');
        const auto triple = [&](int index, std::uint64_t add, std::uint64_t copy) {
            char* at = control.data() + index * lks::bsdiff_format::kTripleSize;
            lks::bsdiff_format::writeOffset(static_cast<std::int64_t>(add), at);
            lks::bsdiff_format::writeOffset(static_cast<std::int64_t>(copy), at + 8);
            lks::bsdiff_format::writeOffset(0, at + 16);
        };
        triple(0, middle, kInsertSize);
        triple(1, oldSize - middle, 0);
        control.resize(2 * lks::bsdiff_format::kTripleSize);
        const std::string controlZ = lks::bz2Compress(control);
        std::string header(lks::bsdiff_format::kHeaderSize, '\0');
        header.replace(0, 8, lks::bsdiff_format::kMagic);
        lks::bsdiff_format::writeOffset(static_cast<std::int64_t>(controlZ.size()),
                                        header.data() + 8);
        lks::bsdiff_format::writeOffset(static_cast<std::int64_t>(diffZ.size()),
                                        header.data() + 16);
        lks::bsdiff_format::writeOffset(static_cast<std::int64_t>(oldSize + kInsertSize),
                                        header.data() + 24);
        std::FILE* patch = openOut(argv[3]);
        const std::string extraZ = lks::bz2Compress(inserted);
        for (const std::string* part :
             std::initializer_list<const std::string*>{&header, &controlZ, &diffZ, &extraZ}) {
            put(patch, part->data(), part->size());
        }
        if (std::fclose(patch) != 0) {
            throw std::runtime_error("write failed");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lks-bench-big-pair: %s\n", e.what());
        return 1;
    }
    return 0;
}
