#pragma once
// bzip2 over libbz2.

#include <stdexcept>
#include <string>
#include <string_view>

namespace lks {

class Bz2Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decompresses one or more concatenated bzip2 streams (pbzip2 and lbzip2 write several).
// Throws Bz2Error with a clear text for data that is not whole bzip2 streams.
// sizeHint, when known, lets the output be reserved once.
std::string bz2Decompress(std::string_view compressed, std::size_t sizeHint = 0);

// One bzip2 stream; level 9 gives the same bytes as `bzip2 -9`.
std::string bz2Compress(std::string_view data, int level = 9);

} // namespace lks
