/*
 * Runs the patch child again and again against three test mirrors whose faults are drawn at random
 * each round, kills some runs at a random time or at a named moment, and checks after every run
 * that each game file holds either its old or its new bytes. Soak builds a release once, writing
 * the manifest and mirror list into a work folder that each child run is given, and puts the old
 * contents back. run() repeats rounds until the duration ends or a problem is recorded, then kills
 * one run at each moment with every file put back, then does a final run on healthy mirrors. That
 * final run must leave every file exact and nothing else in the game folder. The figures gathered
 * along the way are returned, and describe() turns them into one line.
 */
#include "soak.h"

#include <algorithm>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "codec/digest.h"
#include "patcher/testpoints.h"
#include "patcher_fixture.h"
#include "support/files.h"
#include "support/test_pki.h"

namespace lks::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMirrors = 3;
constexpr int kBigFiles = 2;
// The first kBigFiles indexes of the kFiles are big packs; all the others are small files.
constexpr int kFiles = 30;
// A copy is kept on disk for a later run from 8 MiB on; bytes that do not compress make the
// big files' copies just larger than that.
constexpr std::size_t kBigSize = (std::size_t{8} << 20) + (std::size_t{96} << 10);
// kStallDuration (2.5 s) is longer than kStallLimit (1 s), which each round passes to the child as
// its stall limit, so a mirror that stalls holds past that limit.
constexpr auto kStallLimit = std::chrono::milliseconds(1000);
constexpr auto kStallDuration = std::chrono::milliseconds(2500);
constexpr std::size_t kSlowRate = 4'000'000;

// Each mirror draws one of these per round: Slow only sets a rate, Healthy sets nothing, and each
// of the others maps to one FileFault.
enum class Fault { Cut, RangeRefused, RangeIgnored, Stall, Reset, Corrupt, Slow, Healthy };
constexpr Fault kAllFaults[] = {Fault::Cut,   Fault::RangeRefused, Fault::RangeIgnored,
                                Fault::Stall, Fault::Reset,        Fault::Corrupt,
                                Fault::Slow,  Fault::Healthy};

// The names are the keys of figures_.draws; Healthy breaks out to the final return.
const char* faultName(Fault fault) {
    switch (fault) {
    case Fault::Cut:
        return "cut";
    case Fault::RangeRefused:
        return "416";
    case Fault::RangeIgnored:
        return "200-to-range";
    case Fault::Stall:
        return "stall";
    case Fault::Reset:
        return "reset";
    case Fault::Corrupt:
        return "corrupt";
    case Fault::Slow:
        return "slow";
    case Fault::Healthy:
        break;
    }
    return "healthy";
}

// The moments a run can be killed at: the child is given the moment and a mark file, and the
// parent kills it once that file appears.
constexpr const char* kMoments[] = {moments::kKeptCopyWhole, moments::kCopyWritten,
                                    moments::kKeptCopyInPlace, moments::kPatchedWritten};

// One game file in both versions. oldContents and oldHash are empty for a file new in this
// release, and checkFiles relies on that: a missing file hashes to nullopt, which equals an empty
// oldHash.
struct ReleaseFile {
    std::string name;
    std::optional<std::string> oldContents; // none: new in this release
    std::string newContents;
    std::optional<std::string> oldHash;
    std::string newHash;
    std::vector<std::string> served; // paths on the mirrors: the copy, and the patch if any
};

// None lets the run end by itself, AtRandom kills it once `after` has passed, and AtMoment kills
// it when the mark file for `moment` exists.
struct KillPlan {
    enum class Kind { None, AtRandom, AtMoment } kind = Kind::None;
    std::chrono::microseconds after{0};
    std::string moment;
};

// failure is set when the run outlived its bound, exited with a bad status or left no result;
// finished is set only when a result was read.
struct RunOutcome {
    bool killed = false;
    bool finished = false;
    std::string killedAt;
    double seconds = 0;
    std::vector<std::string> notUpToDate;
    std::string failure;
};

// Returns at most the last count lines, each on a new indented line; for a 30-line log and count
// 12 the loop starts at index 18, and for a shorter log it takes every line.
std::string lastLines(const std::filesystem::path& log, std::size_t count) {
    const std::vector<std::string> lines = splitLines(readFile(log));
    std::string text;
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
        text += "\n    " + lines[i];
    }
    return text;
}

class Soak {
public:
    explicit Soak(const SoakOptions& options)
        : options_(options), random_(options.seed), mirrors_(kMirrors) {
        for (int i = 0; i < kMirrors; ++i) {
            mirrors_.mirror(i).setStallDuration(kStallDuration);
        }
        makeRelease();
        // The bound is 20 s plus one and a half stall limits for each file on each mirror: 20 + 30
        // × 3 × 1.5 s = 155 s.
        figures_.boundSeconds =
            std::chrono::duration<double>(std::chrono::seconds(20) +
                                          kFiles * kMirrors * (kStallLimit + kStallLimit / 2))
                .count();
    }

    SoakFigures run() {
        const auto end = Clock::now() + options_.duration;
        // The loop stops at the first problem, so the log tail kept with it belongs to the run
        // that caused it.
        while (Clock::now() < end && figures_.problems.empty()) {
            round();
        }
        // The worst moments once more on purpose, each with every file to update, so that
        // what a kill there leaves is met by the runs after it whatever the draws were.
        for (const char* moment : kMoments) {
            if (!figures_.problems.empty()) {
                break;
            }
            worstMoment(moment);
        }
        if (figures_.problems.empty()) {
            // Runs only when nothing went wrong before, because its checks assume the earlier runs
            // left sound files.
            finalRun();
        }
        return figures_;
    }

private:
    // Seeds derive from the options' seed and the index, so a seed gives the same release each
    // time. Big files get incompressible bytes with 4096 × i more in the new version; each small
    // file flips every 9000th byte from 100 and appends a tag. For example, index 2 gives 2000 +
    // 74222 = 76222 old bytes.
    void makeRelease() {
        for (int i = 0; i < kFiles; ++i) {
            ReleaseFile file;
            const unsigned seed = options_.seed * 131u + static_cast<unsigned>(i);
            if (i < kBigFiles) {
                file.name = "packs/big pack " + std::to_string(i) + ".pak";
                file.oldContents = testing::incompressibleBytes(kBigSize, seed);
                file.newContents = testing::incompressibleBytes(
                    kBigSize + 4096 * static_cast<std::size_t>(i), seed + 7);
            } else {
                static const char* folders[] = {"data/", "maps/", "sounds/", "données/", ""};
                file.name = std::string(folders[i % 5]) + "file " + std::to_string(i) + ".bin";
                const std::size_t size = 2'000 + (static_cast<std::size_t>(i) * 37'111) % 400'000;
                std::string older = sampleBytes(size, seed);
                file.newContents = older;
                for (std::size_t at = 100; at < file.newContents.size(); at += 9'000) {
                    file.newContents[at] ^= 0x55;
                }
                file.newContents += "release two";
                // Indexes 3, 10, 17 and 24 get no old contents, so they are new in this release.
                if (i % 7 != 3) {
                    file.oldContents = std::move(older);
                }
            }
            file.newHash = sha1Hex(file.newContents);
            if (file.oldContents) {
                file.oldHash = sha1Hex(*file.oldContents);
            }
            const PublishedFile published = mirrors_.publish(file.name, file.newContents);
            Json entry{{"hash", published.hash},
                       {"dl", file.name + ".bz2"},
                       {"compHash", published.compHash}};
            file.served.push_back(file.name + ".bz2");
            // Only small files with old contents at an even index get a patch; 10 and 24 are even
            // but new, so they get none.
            if (i >= kBigFiles && file.oldContents && i % 2 == 0) {
                const std::string patchName = file.name + ".patch";
                entry["patches"] =
                    Json{{*file.oldHash,
                          mirrors_.publishPatch(patchName, *file.oldContents, file.newContents)}};
                file.served.push_back(patchName);
            }
            manifest_[file.name] = entry;
            files_.push_back(std::move(file));
        }
        // The child reads these two files through the paths runChild passes it.
        writeFile(work_ / "manifest.json", manifest_.dump());
        std::string mirrorList;
        for (const std::string& url : mirrors_.mirrorUrls()) {
            mirrorList += url + "\n";
        }
        writeFile(work_ / "mirrors.txt", mirrorList);
        // Every round starts from this state, with new files absent.
        for (const ReleaseFile& file : files_) {
            putBack(file);
        }
    }

    std::filesystem::path local(const ReleaseFile& file) const {
        return mirrors_.game() / file.name;
    }

    // Removing a file new in the release makes the next run create it from nothing.
    void putBack(const ReleaseFile& file) {
        if (file.oldContents) {
            writeFile(local(file), *file.oldContents);
        } else {
            std::filesystem::remove(local(file));
        }
    }

    bool chance(double probability) { return std::bernoulli_distribution(probability)(random_); }

    // Clears last round's faults and rate first, so no fault carries into the next round, and
    // reseeds where a cut falls. figures_.faults counts every draw but Healthy.
    void drawFaults() {
        for (int m = 0; m < kMirrors; ++m) {
            StaticFiles& mirror = mirrors_.mirror(m);
            mirror.clearFaults();
            mirror.setRate(0);
            mirror.setCutSeed(static_cast<unsigned>(random_()));
            const Fault fault = kAllFaults[std::uniform_int_distribution<std::size_t>(
                0, std::size(kAllFaults) - 1)(random_)];
            figures_.draws[faultName(fault)]++;
            figures_.faults += fault == Fault::Healthy ? 0 : 1;
            if (fault == Fault::Slow) {
                mirror.setRate(kSlowRate);
                continue;
            }
            const std::optional<FileFault> perFile = [&]() -> std::optional<FileFault> {
                switch (fault) {
                case Fault::Cut:
                    return FileFault::CutAtRandomByte;
                case Fault::RangeRefused:
                    return FileFault::RangeNotSatisfiable;
                case Fault::RangeIgnored:
                    return FileFault::IgnoresRange;
                case Fault::Stall:
                    return FileFault::Stall;
                case Fault::Reset:
                    return FileFault::Reset;
                case Fault::Corrupt:
                    return FileFault::CorruptBytes;
                default:
                    return std::nullopt;
                }
            }();
            // Healthy reaches here with no per-file fault.
            if (!perFile) {
                continue;
            }
            // Answers to a Range request only matter to a resume: every file gets them. The
            // other faults hit some files, so that a round still gets somewhere.
            const bool everyFile = fault == Fault::RangeRefused || fault == Fault::RangeIgnored;
            for (const ReleaseFile& file : files_) {
                for (const std::string& path : file.served) {
                    if (everyFile || chance(0.5)) {
                        mirror.setFault(path, *perFile);
                    }
                }
            }
        }
    }

    // A draw below 0.25 means no kill (25%), below 0.6 a kill at a random time (35%), and
    // otherwise a kill at a moment (40%).
    KillPlan drawKill() {
        KillPlan plan;
        const double draw = std::uniform_real_distribution<double>(0, 1)(random_);
        if (draw < 0.25) {
            return plan;
        }
        if (draw < 0.6) {
            plan.kind = KillPlan::Kind::AtRandom;
            // Within a typical run, so that most of these kills fall inside one.
            const double upTo = 0.8 * typicalRunSeconds_ * 1e6;
            plan.after = std::chrono::microseconds(
                static_cast<long>(std::uniform_real_distribution<double>(0, upTo)(random_)));
            return plan;
        }
        plan.kind = KillPlan::Kind::AtMoment;
        plan.moment = kMoments[std::uniform_int_distribution<std::size_t>(0, std::size(kMoments) -
                                                                                 1)(random_)];
        return plan;
    }

    // Removing result and mark first keeps a file left by an earlier run from passing as this
    // run's result or moment.
    RunOutcome runChild(const KillPlan& plan, std::chrono::milliseconds stallLimit) {
        const auto result = work_ / "result.txt";
        const auto mark = work_ / "mark.txt";
        std::filesystem::remove(result);
        std::filesystem::remove(mark);
        std::vector<std::string> arguments = {options_.child,
                                              TestPki::instance().caFile(),
                                              std::to_string(mirrors_.server().port()),
                                              mirrors_.game().string(),
                                              (work_ / "manifest.json").string(),
                                              (work_ / "mirrors.txt").string(),
                                              std::to_string(stallLimit.count()),
                                              result.string()};
        // Only a run to be killed at a moment gets the moment and the mark path as two extra
        // arguments.
        if (plan.kind == KillPlan::Kind::AtMoment) {
            arguments.push_back(plan.moment);
            arguments.push_back(mark.string());
        }
        RunOutcome outcome;
        const auto start = Clock::now();
        const auto bound = std::chrono::duration<double>(figures_.boundSeconds);
        const pid_t child = spawnLogged(arguments, work_ / "run.log");
        int status = 0;
        // Polls without blocking every 2 ms, so the parent can both see the child exit and kill it
        // on time.
        while (true) {
            if (waitpid(child, &status, WNOHANG) == child) {
                break;
            }
            const auto elapsed = Clock::now() - start;
            const bool killNow =
                (plan.kind == KillPlan::Kind::AtRandom && elapsed >= plan.after) ||
                (plan.kind == KillPlan::Kind::AtMoment && std::filesystem::exists(mark));
            // A kill that was not planned means the run passed its bound, and that is recorded as
            // a failure although the run counts as killed.
            if (killNow || elapsed > bound) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                if (!killNow) {
                    outcome.failure = "the run outlived its bound of " +
                                      std::to_string(figures_.boundSeconds) + " s";
                }
                outcome.killed = true;
                // A random kill leaves killedAt empty, which round() uses to skip killsAt.
                outcome.killedAt = plan.kind == KillPlan::Kind::AtMoment ? plan.moment : "";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (outcome.killed) {
            return outcome;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            outcome.failure = "the run ended with status " + std::to_string(status);
            return outcome;
        }
        // A result starts with "done", and every line after it names a file the run left out of
        // date.
        const std::vector<std::string> lines = splitLines(readFile(result));
        if (lines.empty() || lines.front() != "done") {
            outcome.failure = "the run left no result";
            return outcome;
        }
        outcome.finished = true;
        outcome.notUpToDate.assign(lines.begin() + 1, lines.end());
        return outcome;
    }

    // Each problem names its round and carries the last 12 lines of the run's log.
    void problem(const std::string& what) {
        figures_.problems.push_back("round " + std::to_string(figures_.rounds) + ": " + what +
                                    lastLines(work_ / "run.log", 12));
    }

    // Every file is checked after every run, killed or not. The second check applies only to a
    // finished run, which must leave each file it did not list holding its new bytes.
    void checkFiles(const RunOutcome& outcome) {
        for (const ReleaseFile& file : files_) {
            std::error_code missing;
            const bool there = std::filesystem::exists(local(file), missing);
            const std::optional<std::string> hash =
                there ? std::optional<std::string>(sha1FileHex(local(file))) : std::nullopt;
            if (hash != file.oldHash && hash != file.newHash) {
                problem(file.name + " holds neither its old nor its new bytes");
            }
            const bool reportedUpToDate =
                outcome.finished &&
                std::find(outcome.notUpToDate.begin(), outcome.notUpToDate.end(), file.name) ==
                    outcome.notUpToDate.end();
            if (reportedUpToDate && hash != file.newHash) {
                problem(file.name + " was reported up to date but is not");
            }
        }
    }

    void round() {
        ++figures_.rounds;
        for (const ReleaseFile& file : files_) {
            // Each file is put back with chance 0.3, so runs meet a mix of old files, new files
            // and what killed runs left.
            if (chance(0.3)) {
                putBack(file);
            }
        }
        drawFaults();
        const KillPlan plan = drawKill();
        const RunOutcome outcome = runChild(plan, kStallLimit);
        if (!outcome.failure.empty()) {
            problem(outcome.failure);
        }
        if (outcome.killed && outcome.failure.empty()) {
            ++figures_.kills;
            if (!outcome.killedAt.empty()) {
                figures_.killsAt[outcome.killedAt]++;
            }
        }
        if (outcome.finished) {
            ++figures_.finishedRuns;
            // A weighted average: from 3.0 s, a 5 s run gives 0.7 × 3.0 + 0.3 × 5 = 3.6 s, which
            // bounds the next random kills.
            typicalRunSeconds_ = 0.7 * typicalRunSeconds_ + 0.3 * outcome.seconds;
        }
        figures_.longestRunSeconds = std::max(figures_.longestRunSeconds, outcome.seconds);
        checkFiles(outcome);
        if (options_.verbose) {
            std::printf("round %d: %s after %.2f s, %zu not up to date\n", figures_.rounds,
                        outcome.killed
                            ? ("killed" + (outcome.killedAt.empty() ? std::string()
                                                                    : " at " + outcome.killedAt))
                                  .c_str()
                            : "finished",
                        outcome.seconds, outcome.notUpToDate.size());
            std::fflush(stdout);
        }
    }

    void healthyMirrors() {
        for (int m = 0; m < kMirrors; ++m) {
            mirrors_.mirror(m).clearFaults();
            mirrors_.mirror(m).setRate(0);
        }
    }

    // Every file is put back and the mirrors are made healthy, so the run reaches the moment with
    // every file still to update. A run that ends before the moment appears is counted without a
    // kill.
    void worstMoment(const char* moment) {
        ++figures_.rounds;
        for (const ReleaseFile& file : files_) {
            putBack(file);
        }
        healthyMirrors();
        KillPlan plan;
        plan.kind = KillPlan::Kind::AtMoment;
        plan.moment = moment;
        const RunOutcome outcome = runChild(plan, kStallLimit);
        if (!outcome.failure.empty()) {
            problem(outcome.failure);
        }
        if (outcome.killed && outcome.failure.empty()) {
            ++figures_.kills;
            figures_.killsAt[outcome.killedAt]++;
        }
        checkFiles(outcome);
    }

    void finalRun() {
        healthyMirrors();
        // A 30 s stall limit and no kill: with healthy mirrors this run must finish.
        const RunOutcome outcome = runChild(KillPlan{}, std::chrono::seconds(30));
        ++figures_.rounds;
        if (!outcome.finished) {
            problem("the final healthy run did not finish: " + outcome.failure);
            return;
        }
        if (!outcome.notUpToDate.empty()) {
            problem("the final healthy run left " + outcome.notUpToDate.front() + " out of date");
        }
        std::vector<std::filesystem::path> expected;
        for (const ReleaseFile& file : files_) {
            if (readFile(local(file)) != file.newContents) {
                problem(file.name + " is not exact after the final run");
            }
            // Collects each file's path and its folders up to the game folder; "data/file 5.bin"
            // adds that file and "data".
            for (std::filesystem::path path = local(file); path != mirrors_.game();
                 path = path.parent_path()) {
                expected.push_back(path);
            }
        }
        // Anything else in the game folder, such as part or temporary files, is reported as left
        // behind.
        for (const auto& item : std::filesystem::recursive_directory_iterator(mirrors_.game())) {
            if (std::find(expected.begin(), expected.end(), item.path()) == expected.end()) {
                problem("left beside the files: " +
                        item.path().lexically_relative(mirrors_.game()).string());
            }
        }
    }

    SoakOptions options_;
    // Seeded from the options, so the same seed starts the same sequence of draws.
    std::mt19937_64 random_;
    MirrorFixture mirrors_;
    TemporaryDirectory work_{"lks-soak-"};
    std::vector<ReleaseFile> files_;
    Json manifest_ = Json::object();
    SoakFigures figures_;
    // The average length of finished runs, which bounds where random kills fall.
    double typicalRunSeconds_ = 3.0;
};

} // namespace

SoakFigures runSoak(const SoakOptions& options) {
    return Soak(options).run();
}

// draws also counts "healthy", while faults leaves it out, so the two totals can differ.
std::string describe(const SoakFigures& figures) {
    std::ostringstream text;
    text << "rounds " << figures.rounds << " (finished runs " << figures.finishedRuns << "), kills "
         << figures.kills;
    if (!figures.killsAt.empty()) {
        text << " (";
        bool first = true;
        for (const auto& [moment, count] : figures.killsAt) {
            text << (first ? "" : ", ") << "at " << moment << " " << count;
            first = false;
        }
        text << ")";
    }
    text << ", faults " << figures.faults << " (";
    bool first = true;
    for (const auto& [kind, count] : figures.draws) {
        text << (first ? "" : ", ") << kind << " " << count;
        first = false;
    }
    text << "), longest run " << figures.longestRunSeconds << " s of a bound of "
         << figures.boundSeconds << " s";
    return text.str();
}

} // namespace lks::testing
