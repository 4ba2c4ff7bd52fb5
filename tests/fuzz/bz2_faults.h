#pragma once
// What two bzip2 decoders fed the same data must agree on.

#include <optional>
#include <string>
#include <string_view>

namespace lks::fuzz {

// The outcome of one decoder: its output, or the text of the fault it found.
struct Bz2Outcome {
    std::string output;
    std::optional<std::string> error;
};

// The same output as `reference`, the plain decoder's outcome, or the same fault. Two pairs of
// different texts count as the same fault; both refuse the data:
// - right at the output limit, libbz2 notices a corrupt block at points that depend on where
//   its output steps end, so one decoder may pass the limit while another, whose steps end
//   elsewhere, finds the corruption a few bytes before it;
// - where the data ends inside a corrupt block, the two-thread decoder re-reads the block's
//   bits as a stream of whole bytes of its own and may stop up to seven bits short of the end,
//   so it can find the data cut short where the plain decoder, reading those bits, finds it
//   corrupted.
inline bool sameOutcome(const Bz2Outcome& reference, const Bz2Outcome& other) {
    if (!reference.error || !other.error) {
        return !reference.error && !other.error && reference.output == other.output;
    }
    const std::string& plain = *reference.error;
    const std::string& checked = *other.error;
    if (plain == checked) {
        return true;
    }
    constexpr std::string_view kCorrupt = "bzip2 data is corrupted (block or checksum error)";
    constexpr std::string_view kTruncated = "bzip2 data is truncated (a stream does not end)";
    constexpr std::string_view kLimit = "bzip2 data expands beyond the allowed ";
    return (plain == kCorrupt && checked.starts_with(kLimit)) ||
           (checked == kCorrupt && plain.starts_with(kLimit)) ||
           (plain == kCorrupt && checked == kTruncated);
}

} // namespace lks::fuzz
