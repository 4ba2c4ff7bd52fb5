// lks-release: makes the patch manifest, compressed copies and patches of a game release.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec/json.h"
#include "config/settings.h"
#include "onlyrules.h"
#include "patcher/releasefile.h"
#include "platform/atomicfile.h"
#include "platform/memory.h"
#include "platform/thread.h"
#include "publishlayout.h"
#include "releasetree.h"

namespace {

// Printed unchanged to standard output by -h or --help, and the process then exits 0.
constexpr const char* kUsage =
    R"(Usage: lks-release [options] --publish DIR NEW_RELEASE [OLDER_RELEASE...]

Makes a release ready to publish under a mirror. For every file of the NEW_RELEASE tree it
writes, below the publish directory DIR and at the file's own path there, the bzip2 copy
("FILE.bz2") and, for every distinct older version of the file found in the OLDER_RELEASE
trees, a patch ("FILE_<old>_to_<new>.patch.bin", bzip2-compressed BSDIFF40) beside that copy,
and it writes the patch manifest listing every file with its hashes, its compressed copy, its
patches and, from the rule file, the platforms it is installed on. Publishing DIR under a
mirror's base URL, and the manifest at the content host's "/content/patchmanifest.txt", gives
the layout the launcher downloads.

Every regular file of NEW_RELEASE is a game file, whatever its name. The release trees are
only read: nothing is written or created in them. Before anything is written the tool checks
the whole layout; where two outputs, or an output and something already in DIR, would need
one path as both a file and a directory, or DIR or the manifest would lie in a release tree,
it refuses and writes nothing. Files of any size are hashed and compressed as they are read.

A patch is made by one of two methods, chosen for each pair of versions:
  suffix sorting   finds every stretch the versions share, however short; it holds both
                   versions in memory with its index and work, about five times the older
                   version's size and three times the newer one's. Used where that fits the
                   memory allowed, whatever the size.
  block matching   indexes the older version's blocks (64 bytes to 64 KiB, the smallest
                   whose index fits the memory allowed) and streams both versions, so it makes
                   patches between versions of any size, in the memory allowed; it finds only
                   stretches of at least a block. Used where suffix sorting would not fit the
                   memory allowed.
Both write BSDIFF40, which the launcher applies in bounded memory whatever the size.

Options:
  -p, --publish DIR      where the compressed copies and patches go (required); created when
                         missing, and files already there at the same paths are replaced
  -o, --output FILE      where to write the manifest (default: patchmanifest.txt in the
                         current directory); written atomically
  -r, --only-rules FILE  rules that limit files to platforms, one per line:
                             PATTERN PLATFORM [PLATFORM...]
                         PATTERN is a shell glob matched against the file's manifest name
                         ("/" between directories; "*" also matches across "/"); PLATFORM is
                         win32, win64, darwin or linux2; "#" starts a comment. The first
                         matching rule gives the file's "only" list; a file no rule matches is
                         installed on every platform. Example:
                             LKSEngine64.exe   win64
                             *.exe             win32 win64
                             *.dll             win32 win64
                             *.dylib           darwin
                             libopenal.so.1    linux2
  -j, --jobs N           files processed at once (default: the number of logical processors)
  -m, --max-memory SIZE  memory the patches made at once may take together, shared evenly
                         by the files processed at once; SIZE in bytes, or with K, M, G or T
                         (powers of 1024). Default: the memory the machine has free
  -h, --help             show this text

Exit status: 0 when the manifest was written; 1 when a file vanished while it was processed;
2 on a usage error, a refused layout or any other failure (no manifest is written then).
)";

// Filled once by parseArguments and only read afterwards. hardware_concurrency may report 0, so
// jobs is kept at 1 or more. An empty maxMemory makes publishAll ask for the memory that is free.
struct Options {
    std::string newRelease;
    std::vector<std::string> olderReleases;
    std::string publish;
    std::string output = "patchmanifest.txt";
    std::optional<std::string> onlyRules;
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    std::optional<std::uint64_t> maxMemory;
};

// "123", "512M", "4G": bytes, with an optional binary suffix.
std::optional<std::uint64_t> parseSize(const std::string& text) {
    // Only leading decimal digits followed by at most one character pass. With 15 digits at most,
    // stoull stays far below uint64 overflow, so it cannot throw here. "512M" (3 digits, size 4)
    // passes; "12MB" (size 4 > 3) and "-5" (0 digits) are refused.
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    if (digits == 0 || digits > 15 || text.size() > digits + 1) {
        return std::nullopt;
    }
    std::uint64_t value = std::stoull(text.substr(0, digits));
    if (text.size() == digits + 1) {
        const std::string units = "KMGT";
        // The suffix may be upper or lower case, and its place in "KMGT" gives the power of 1024:
        // "M" is at index 1, so shift is 20 and 512M = 512 << 20 = 536870912.
        const std::size_t unit = units.find(static_cast<char>(std::toupper(text.back())));
        if (unit == std::string::npos) {
            return std::nullopt;
        }
        const int shift = 10 * static_cast<int>(unit + 1);
        // Refuses a value that the shift would push past 64 bits: with T (shift 40), anything
        // above 16777215 is refused rather than wrapped.
        if (value > (std::numeric_limits<std::uint64_t>::max() >> shift)) {
            return std::nullopt;
        }
        value <<= shift;
    }
    return value;
}

// Exits with status 2 on the spot; it is called only from parseArguments, which runs before main's
// try block.
[[noreturn]] void usageError(const std::string& text) {
    std::cerr << "lks-release: " << text << "\nTry 'lks-release --help'.\n";
    std::exit(2);
}

// Reads argv once. Options may come before, between or after the trees, and a later repeat of an
// option replaces the earlier one. A word that is not an option is a tree, and the first tree is
// the new release.
Options parseArguments(int argc, char** argv) {
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Takes the next word as this option's value by advancing i, so the loop skips it; the
        // value is taken even when it starts with '-'.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usageError(argument + " needs a value");
            }
            return argv[++i];
        };
        if (argument == "-h" || argument == "--help") {
            std::cout << kUsage;
            std::exit(0);
        } else if (argument == "-p" || argument == "--publish") {
            options.publish = value();
        } else if (argument == "-o" || argument == "--output") {
            options.output = value();
        } else if (argument == "-r" || argument == "--only-rules") {
            options.onlyRules = value();
        } else if (argument == "-j" || argument == "--jobs") {
            const std::string text = value();
            try {
                // stoi throws on text that is not a number and on values out of range; values
                // below 1 are thrown into the same handler, so every bad value gives one message.
                const int jobs = std::stoi(text);
                if (jobs < 1) {
                    throw std::invalid_argument(text);
                }
                options.jobs = static_cast<unsigned>(jobs);
            } catch (const std::exception&) {
                usageError("--jobs needs a whole number of at least 1, not '" + text + "'");
            }
        } else if (argument == "-m" || argument == "--max-memory") {
            const std::string text = value();
            const std::optional<std::uint64_t> bytes = parseSize(text);
            // parseSize accepts "0", so zero bytes is refused here.
            if (!bytes || *bytes == 0) {
                usageError("--max-memory needs a size such as 4G or 512M, not '" + text + "'");
            }
            options.maxMemory = *bytes;
        } else if (argument.size() > 1 && argument[0] == '-') {
            usageError("unknown option " + argument);
        } else {
            positional.push_back(argument);
        }
    }
    if (positional.empty()) {
        usageError("no NEW_RELEASE tree given");
    }
    if (options.publish.empty()) {
        usageError("no publish directory given (--publish DIR)");
    }
    options.newRelease = positional.front();
    options.olderReleases.assign(positional.begin() + 1, positional.end());
    // Checks every tree, new and older; is_directory follows links, so a link to a directory
    // passes.
    for (const std::string& tree : positional) {
        if (!std::filesystem::is_directory(tree)) {
            usageError(tree + " is not a directory");
        }
    }
    return options;
}

// Where the release cannot go ahead; nothing has been written.
class Refusal : public std::runtime_error {
public:
    // Holds every problem one check found, so main can list them all instead of only the first.
    explicit Refusal(std::vector<std::string> problems)
        : std::runtime_error("the release cannot be published as asked"),
          problems_(std::move(problems)) {}
    const std::vector<std::string>& problems() const { return problems_; }

private:
    std::vector<std::string> problems_;
};

// An empty list lets the run go on; otherwise the problems move into a Refusal, which main catches
// on its own to list them.
void refuseOn(std::vector<std::string> problems) {
    if (!problems.empty()) {
        throw Refusal(std::move(problems));
    }
}

// Runs job(i) for every i below count, several at once; the first failure stops the others
// from starting new work and is thrown once all have stopped, naming the file.
template <typename Job>
void forEachFile(unsigned jobs, const std::vector<std::string>& names, const Job& job) {
    lks::forEachInParallel("Release-Job", jobs, names.size(), [&](std::size_t i) {
        try {
            job(i);
        } catch (const std::exception& failure) {
            // The message gets the file's manifest name in front, for example "bin/a.dll: ...",
            // and what reaches main is then a plain runtime_error.
            throw std::runtime_error(names[i] + ": " + failure.what());
        }
    });
}

std::vector<lks::ReleasePlan> planAll(const Options& options,
                                      const std::vector<std::string>& names) {
    // Each job writes only its own slot plans[i] of a vector sized before the jobs start, so the
    // plans come back in the order of names.
    std::vector<lks::ReleasePlan> plans(names.size());
    forEachFile(options.jobs, names, [&](std::size_t i) {
        // Paths are joined here rather than by ManagedFile, whose constructor would create the
        // file's directories in the older trees.
        std::vector<lks::OlderCopy> olderCopies;
        for (const std::string& tree : options.olderReleases) {
            // One entry for each older tree, whether or not the file is there, in the order the
            // trees were given.
            olderCopies.push_back({tree, lks::joinPath(tree, names[i])});
        }
        plans[i] = lks::planRelease(names[i], lks::joinPath(options.newRelease, names[i]),
                                    std::move(olderCopies));
    });
    return plans;
}

std::vector<std::string> layoutProblems(const Options& options,
                                        const std::vector<lks::ReleasePlan>& plans) {
    // Every output is made absolute, so a relative publish directory and a relative manifest path
    // meet in one form, and a manifest that would land on a compressed copy shows up as a clash.
    const std::filesystem::path root = std::filesystem::absolute(options.publish);
    std::vector<lks::release::PlannedOutput> outputs;
    for (const lks::ReleasePlan& plan : plans) {
        outputs.push_back(
            {root / plan.compressedPath(), "the compressed copy of '" + plan.name + "'"});
        for (const lks::PlannedOlder& older : plan.older) {
            // Only a Patch outcome writes a file, so the other outcomes claim no path.
            if (older.outcome == lks::OlderOutcome::Patch) {
                // The first five characters of the older version's hash tell apart the patches of
                // one file in messages.
                outputs.push_back({root / older.path, "the patch of '" + plan.name + "' from " +
                                                          older.hash.substr(0, 5)});
            }
        }
    }
    outputs.push_back({std::filesystem::absolute(options.output), "the manifest"});
    return lks::release::clashProblems(outputs);
}

std::vector<lks::Json> publishAll(const Options& options, const std::vector<std::string>& names,
                                  const std::vector<lks::ReleasePlan>& plans) {
    std::vector<lks::Json> entries(plans.size());
    // The budget is split evenly between the jobs: --max-memory 8G with -j 4 gives each file
    // 2147483648 bytes, whatever its size.
    const std::uint64_t memory = options.maxMemory ? *options.maxMemory : lks::availableMemory();
    const std::uint64_t share = memory / std::max(1u, options.jobs);
    forEachFile(options.jobs, names, [&](std::size_t i) {
        // Each job fills only entries[i], so the entries keep the order of names for main.
        entries[i] = lks::publishRelease(plans[i], options.publish, share);
    });
    return entries;
}

void writeManifest(const std::string& path, const std::string& text) {
    // Parent directories are made first; a bare name such as the default patchmanifest.txt has an
    // empty parent and goes in the current directory.
    const std::filesystem::path directory = std::filesystem::path(path).parent_path();
    if (!directory.empty()) {
        std::filesystem::create_directories(directory);
    }
    lks::writeFileAtomically(path, text);
}

} // namespace

// Runs in two phases. First come the checks (rules, placement, names, plans and layout), and any
// of them can stop the run before anything is written. Then come publishing and the manifest.
// Usage errors exit from parseArguments before the try block.
int main(int argc, char** argv) {
    const Options options = parseArguments(argc, argv);
    // Turns true once publishing starts, so the message for a later failure no longer says that
    // nothing was written.
    bool writing = false;
    try {
        std::vector<lks::release::OnlyRule> rules;
        if (options.onlyRules) {
            // The rule file is read and checked before any tree is walked, so a bad rule stops the
            // run early.
            rules = lks::release::loadOnlyRules(*options.onlyRules);
        }
        std::vector<std::filesystem::path> trees{options.newRelease};
        trees.insert(trees.end(), options.olderReleases.begin(), options.olderReleases.end());
        // Placement needs no file list, so it is checked before the new tree is walked.
        refuseOn(lks::release::placementProblems(trees, options.publish, options.output));
        const std::vector<std::string> names = lks::release::releaseFileNames(options.newRelease);
        // Names are checked before planning, so a name the manifest cannot hold is found before
        // any file is read.
        refuseOn(lks::release::nameProblems(names));
        const std::vector<lks::ReleasePlan> plans = planAll(options, names);
        refuseOn(layoutProblems(options, plans));

        writing = true;
        std::vector<lks::Json> entries = publishAll(options, names, plans);
        lks::Json manifest = lks::Json::object();
        for (std::size_t i = 0; i < names.size(); ++i) {
            // A name that no rule matches gets no "only" key at all.
            if (auto only = lks::release::onlyFor(rules, names[i])) {
                entries[i]["only"] = *only;
            }
            manifest[names[i]] = std::move(entries[i]);
        }
        // Pretty-printed with an indent of 2, with a final newline added.
        writeManifest(options.output, manifest.dump(2) + "\n");
        std::cout << "Wrote " << options.output << ": " << names.size() << " files\n";
        return 0;
    } catch (const Refusal& refusal) {
        std::cerr << "lks-release: nothing was written: " << refusal.what() << ":\n";
        // Lists at most 20 problems; with 23, it shows 20 lines and then "and 3 more".
        constexpr std::size_t kShown = 20;
        for (std::size_t i = 0; i < refusal.problems().size() && i < kShown; ++i) {
            std::cerr << "  " << refusal.problems()[i] << "\n";
        }
        if (refusal.problems().size() > kShown) {
            std::cerr << "  and " << refusal.problems().size() - kShown << " more\n";
        }
        return 2;
    } catch (const std::exception& failure) {
        // Before writing started the message says that nothing was written; after that, outputs
        // may already be in the publish directory, and no manifest is written.
        std::cerr << "lks-release: " << (writing ? "" : "nothing was written: ") << failure.what()
                  << "\n";
        return 2;
    }
}
