#pragma once
// What two bzip2 decoders fed the same data must agree on.

#include <optional>
#include <string>

namespace lks::fuzz {

// The outcome of one decoder: its output, or the text of the fault it found.
struct Bz2Outcome {
    std::string output;
    std::optional<std::string> error;
};

// The same output as `reference`, the plain decoder's outcome, or the same fault with the
// same text.
inline bool sameOutcome(const Bz2Outcome& reference, const Bz2Outcome& other) {
    if (reference.error || other.error) {
        return reference.error == other.error;
    }
    return reference.output == other.output;
}

} // namespace lks::fuzz
