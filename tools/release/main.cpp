// lks-release: makes the patch manifest, compressed copies and patches of a game release.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "onlyrules.h"
#include "patcher/ManagedFile.h"
#include "platform/atomicfile.h"
#include "platform/json.h"
#include "releasetree.h"

namespace {

constexpr const char* kUsage = R"(Usage: lks-release [options] NEW_RELEASE [OLDER_RELEASE...]

Makes a release ready to publish under a mirror. For every file of the NEW_RELEASE tree it
writes the bzip2 copy ("FILE.bz2") and, for every distinct older version of the file found in
the OLDER_RELEASE trees, a patch ("FILE_<old>_to_<new>.patch.bin", bzip2-compressed BSDIFF40)
beside the file, and it writes the patch manifest listing every file with its hashes, its
compressed copy, its patches and, from the rule file, the platforms it is installed on.
Publishing the NEW_RELEASE tree under a mirror's base URL, and the manifest at the content
host's "/content/patchmanifest.txt", gives the layout the launcher downloads.

Files the tool wrote on an earlier run (".bz2" copies beside their file, "*.patch.bin"
patches) are not listed as game files. Older trees get any missing directories of the new
release's files created in them.

Options:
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
  -h, --help             show this text

Exit status: 0 when the manifest was written; 1 when a file vanished while it was processed;
2 on a usage error or any other failure (no manifest is written then).
)";

struct Options {
    std::string newRelease;
    std::vector<std::string> olderReleases;
    std::string output = "patchmanifest.txt";
    std::optional<std::string> onlyRules;
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
};

[[noreturn]] void usageError(const std::string& text) {
    std::cerr << "lks-release: " << text << "\nTry 'lks-release --help'.\n";
    std::exit(2);
}

Options parseArguments(int argc, char** argv) {
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usageError(argument + " needs a value");
            }
            return argv[++i];
        };
        if (argument == "-h" || argument == "--help") {
            std::cout << kUsage;
            std::exit(0);
        } else if (argument == "-o" || argument == "--output") {
            options.output = value();
        } else if (argument == "-r" || argument == "--only-rules") {
            options.onlyRules = value();
        } else if (argument == "-j" || argument == "--jobs") {
            const std::string text = value();
            try {
                const int jobs = std::stoi(text);
                if (jobs < 1) {
                    throw std::invalid_argument(text);
                }
                options.jobs = static_cast<unsigned>(jobs);
            } catch (const std::exception&) {
                usageError("--jobs needs a whole number of at least 1, not '" + text + "'");
            }
        } else if (argument.size() > 1 && argument[0] == '-') {
            usageError("unknown option " + argument);
        } else {
            positional.push_back(argument);
        }
    }
    if (positional.empty()) {
        usageError("no NEW_RELEASE tree given");
    }
    options.newRelease = positional.front();
    options.olderReleases.assign(positional.begin() + 1, positional.end());
    for (const std::string& tree : positional) {
        if (!std::filesystem::is_directory(tree)) {
            usageError(tree + " is not a directory");
        }
    }
    return options;
}

// Runs diff for every name, several at once; entries come back in the order of names.
std::vector<lks::Json> diffAll(const Options& options, const std::vector<std::string>& names) {
    std::vector<lks::Json> entries(names.size());
    std::atomic<std::size_t> next{0};
    std::mutex failureMutex;
    std::optional<std::string> firstFailure;
    const auto work = [&] {
        for (std::size_t i = next++; i < names.size(); i = next++) {
            {
                std::lock_guard lock(failureMutex);
                if (firstFailure) {
                    return;
                }
            }
            try {
                std::vector<lks::ManagedFile> oldFiles;
                for (const std::string& tree : options.olderReleases) {
                    oldFiles.emplace_back(names[i], tree);
                }
                lks::ManagedFile current(names[i], options.newRelease);
                entries[i] = current.diff(&oldFiles);
            } catch (const std::exception& failure) {
                std::lock_guard lock(failureMutex);
                if (!firstFailure) {
                    firstFailure = names[i] + ": " + failure.what();
                }
            }
        }
    };
    std::vector<std::thread> threads;
    const unsigned count =
        std::min<std::size_t>(options.jobs, std::max<std::size_t>(1, names.size()));
    for (unsigned t = 1; t < count; ++t) {
        threads.emplace_back(work);
    }
    work();
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (firstFailure) {
        throw std::runtime_error(*firstFailure);
    }
    return entries;
}

void writeManifest(const std::string& path, const std::string& text) {
    lks::AtomicFile file(path);
    if (!file.open()) {
        throw std::runtime_error("cannot write the manifest: " + *file.openError());
    }
    file.write(text);
    file.commit();
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parseArguments(argc, argv);
    try {
        std::vector<lks::release::OnlyRule> rules;
        if (options.onlyRules) {
            rules = lks::release::loadOnlyRules(*options.onlyRules);
        }
        const std::vector<std::string> names =
            lks::release::releaseFileNames(options.newRelease, {options.output});
        std::vector<lks::Json> entries = diffAll(options, names);

        lks::Json manifest = lks::Json::object();
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (auto only = lks::release::onlyFor(rules, names[i])) {
                entries[i]["only"] = *only;
            }
            manifest[names[i]] = std::move(entries[i]);
        }
        writeManifest(options.output, manifest.dump(2) + "\n");
        std::cout << "Wrote " << options.output << ": " << names.size() << " files\n";
        return 0;
    } catch (const std::exception& failure) {
        std::cerr << "lks-release: " << failure.what() << "\n";
        return 2;
    }
}
