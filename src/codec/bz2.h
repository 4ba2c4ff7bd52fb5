#pragma once
// bzip2: the entry that decodes whole buffers. It chooses between our one-thread decoder
// (codec/bz2_decoder.h; codec/bz2_sequential.h holds the errors, the encoders, the decoders that
// work as data arrives and the one over libbz2 that ours must agree with) and the one that
// decodes blocks on several cores (codec/bz2_parallel.h); none of them knows this entry.

#include <cstddef>
#include <string>
#include <string_view>

#include "codec/bz2_sequential.h"

namespace lks {

// Decompresses one or more concatenated bzip2 streams (pbzip2 and lbzip2 write several).
// Throws Bz2Error with a clear text for data that is not whole bzip2 streams.
// sizeHint, when known, lets the output be reserved once. maxOutput guards against data
// that expands without bound: more output than that throws Bz2Error, unless the data up to
// the byte past the limit already shows a fault, which is thrown instead.
std::string bz2Decompress(std::string_view compressed, std::size_t sizeHint = 0,
                          std::size_t maxOutput = kBz2NoLimit);

} // namespace lks
