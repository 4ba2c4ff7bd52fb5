// lks-bench-pair OLD NEW [MiB]: writes a deterministic pair of binary-like files for the
// patch benchmark. OLD looks like an executable (instruction patterns with varying
// addresses, tables of small integers, strings, zero padding); NEW is OLD with scattered
// insertions, deletions, single-byte changes and stretches of shifted addresses, the kind
// of change a rebuild of a game executable brings.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A 64-bit xorshift generator. Every choice in makeOld and makeNew comes from one instance, so a
// given seed always yields the same pair of files.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    // Reduces next() modulo bound, so bound must be at least 1; every call site here passes a
    // positive bound.
    std::uint32_t below(std::uint32_t bound) { return static_cast<std::uint32_t>(next() % bound); }

private:
    std::uint64_t state_;
};

void appendWord(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>(value >> (8 * i)));
    }
}

// Builds OLD from chunks picked at random: 70 % code made of recurring motifs, 15 % tables of
// words, 10 % symbol strings and 5 % zero padding.
std::string makeOld(std::size_t size, Random& rng) {
    std::vector<std::string> motifs;
    // There are 3000 motifs of 2 to 11 bytes, and about one byte in five is zero. Repeating them
    // across the file gives the diff many long approximate matches.
    for (int i = 0; i < 3000; ++i) {
        std::string motif(2 + rng.below(10), '\0');
        for (auto& c : motif) {
            c = static_cast<char>(rng.below(5) == 0 ? 0 : rng.next());
        }
        motifs.push_back(motif);
    }
    std::string out;
    // One chunk can overshoot size by at most 200 × (11 + 4) = 3000 bytes, the code case, so the
    // 4096 spare bytes avoid reallocating before the final resize trims the excess.
    out.reserve(size + 4096);
    while (out.size() < size) {
        const std::uint32_t kind = rng.below(100);
        if (kind < 70) {
            // Code: instruction patterns, a third of them with an address operand.
            for (int n = 0; n < 200; ++n) {
                out += motifs[rng.below(static_cast<std::uint32_t>(motifs.size()))];
                if (rng.below(3) == 0) {
                    // The operand is the current output length plus up to 64 KiB above a fixed
                    // base, so nearby operands have similar but unequal values.
                    appendWord(out, 0x00400000u + static_cast<std::uint32_t>(out.size()) +
                                        rng.below(65536));
                }
            }
        } else if (kind < 85) {
            for (int n = 0; n < 128; ++n) {
                // Half the words fall below 256 and half below 2^20, giving small-integer tables
                // with many zero high bytes.
                appendWord(out, rng.below(rng.below(2) ? 256 : 1u << 20));
            }
        } else if (kind < 95) {
            for (int n = 0; n < 20; ++n) {
                out += "symbol_" + std::to_string(rng.below(100000)) + "_" +
                       std::to_string(rng.below(100)) + '\0';
            }
        } else {
            out.append(rng.below(2048), '\0');
        }
    }
    out.resize(size);
    return out;
}

// Walks OLD, copying a kept run of 2000 to 61999 bytes and then applying one edit, until OLD is
// used up. The four edits are an insertion of random bytes, a skip that deletes up to 1500 bytes
// of OLD, a flip of one recent byte, and a copied 4 KiB stretch with small increments scattered
// through it.
std::string makeNew(const std::string& old, Random& rng) {
    std::string out;
    out.reserve(old.size() + old.size() / 16);
    std::size_t pos = 0;
    while (pos < old.size()) {
        // keep is at least 1 while pos < old.size(), so out is never empty when an edit runs.
        const std::size_t keep = std::min<std::size_t>(old.size() - pos, 2000 + rng.below(60000));
        out.append(old, pos, keep);
        pos += keep;
        const std::uint32_t edit = rng.below(100);
        if (edit < 25) {
            std::string inserted(1 + rng.below(1500), '\0');
            for (auto& c : inserted) {
                c = static_cast<char>(rng.next());
            }
            out += inserted;
        } else if (edit < 50) {
            // pos may pass old.size() here; the loop then ends, and the deletion simply cuts the
            // tail of OLD.
            pos += 1 + rng.below(1500);
        } else if (edit < 75) {
            // at marks the start of the last 64 bytes written, or 0 when out is shorter than that.
            // The bound passed to below() is therefore between 1 and 64.
            const std::size_t at = out.size() - std::min<std::size_t>(out.size(), 64);
            out[at + rng.below(static_cast<std::uint32_t>(out.size() - at))] ^= 0x5a;
        } else {
            // Addresses shifted by a rebuild: every few bytes over a stretch change a little.
            const std::size_t length = std::min<std::size_t>(old.size() - pos, 4096);
            const std::size_t start = out.size();
            out.append(old, pos, length);
            pos += length;
            // The touched bytes lie 6 to 25 apart, and each is increased by 1 to 3 with
            // wraparound.
            for (std::size_t i = start; i < out.size(); i += 6 + rng.below(20)) {
                out[i] = static_cast<char>(out[i] + 1 + rng.below(3));
            }
        }
    }
    return out;
}

bool writeFile(const char* path, const std::string& data) {
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(data.data(), 1, data.size(), file) == data.size();
    // fclose runs even after a short write, so the file is always closed; the result is true only
    // if both the write and the close succeeded.
    return std::fclose(file) == 0 && ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s OLD NEW [MiB]\n", argv[0]);
        return 2;
    }
    // The default is 48 MiB. An unparsable argument gives 0, which makes both files empty.
    const std::size_t mib = argc == 4 ? std::strtoul(argv[3], nullptr, 10) : 48;
    Random rng(0x1a2b3c4d5e6f7081ull);
    const std::string old = makeOld(mib * 1024 * 1024, rng);
    // makeNew continues the generator state that makeOld left behind, so any change to makeOld
    // also changes which edits NEW receives.
    const std::string newer = makeNew(old, rng);
    if (!writeFile(argv[1], old) || !writeFile(argv[2], newer)) {
        // perror reports errno from whichever of the four file calls failed last.
        std::perror("lks-bench-pair");
        return 1;
    }
    return 0;
}
