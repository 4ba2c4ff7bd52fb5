// libFuzzer target for the reader of the saved-account file `.users`: xz or LZMA-alone
// streams, then JSON text in any of the layouts the launcher has ever written. Whatever the
// reader makes of the bytes must read back as itself after a save: the file's JSON text, and
// for inputs that were xz data the whole file as the writer compresses it.
//
// The input is taken both ways: decompressed as the file is, and as the JSON text itself
// (mutations of compressed data seldom survive its checksums, so the text layer would
// otherwise see few inputs). Decompressed output is bounded at 1 MiB for the target, below
// the reader's own limit: data that would expand further reaches the code that refuses it at
// once. The decoder's memory for a declared dictionary stays under the bound the reader
// gives liblzma (128 MiB).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/xz.h"
#include "platform/console.h"
#include "store/storefile.h"

namespace {

constexpr std::size_t kLimit = std::size_t{1} << 20;

bool isAsciiWithoutLineEnd(const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) > 0x7e || static_cast<unsigned char>(c) < 0x20) {
            return false;
        }
    }
    return true;
}

// Saves the record as its JSON text, checks the text's form and that it reads back as the
// record; with `compressed`, the whole file too.
void checkReadsBack(const lks::SavedLogins& logins, bool compressed) {
    const std::string text = lks::encodeSavedLogins(logins);
    if (!isAsciiWithoutLineEnd(text) || !(lks::decodeSavedLogins(text) == logins)) {
        std::abort();
    }
    if (compressed &&
        !(lks::decodeSavedLogins(lks::decompressLzma(lks::xzCompress(text), kLimit)) == logins)) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // An older layout writes the upgrade line; a few thousand a second are of no use.
    lks::ScopedLineCapture quiet;

    try {
        const std::string text = lks::decompressLzma(input, kLimit);
        checkReadsBack(lks::decodeSavedLogins(text), true);
    } catch (const lks::XzError&) {
    }
    checkReadsBack(lks::decodeSavedLogins(input), false);
    return 0;
}
