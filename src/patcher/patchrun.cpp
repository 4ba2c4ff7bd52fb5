// The patch run: selects this platform's files from the manifest and updates them with a pool
// of workers while reporting progress.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "config/localizer.h"
#include "config/settings.h"
#include "patcher/ManagedFile.h"
#include "patcher/Patcher.h"
#include "patcher/downloadmeter.h"
#include "patcher/freshdownload.h"
#include "patcher/patcherstate.h"
#include "patcher/verifiedstate.h"
#include "platform/atomicfile.h"
#include "platform/channel.h"
#include "platform/console.h"
#include "platform/thread.h"

namespace lks {
namespace {

constexpr const char* kOpenAlName = "libopenal.so.1";
constexpr auto kReportInterval = std::chrono::milliseconds(100);

struct QueuedFile {
    ManagedFile file;
    std::optional<Json> patches;
    std::size_t position = 0; // in the manifest's order, for the report of failed files
};

// Filled before any worker starts; the workers take from it until it is empty.
using FileQueue = Channel<QueuedFile>;

std::mutex filesProcessedLock;
// Increased under filesProcessedLock; atomic so the reporting loop's reading sees every
// increment without taking the lock.
std::atomic<int> filesProcessed{0};
// Told when a worker ends, under filesProcessedLock: the last one to end has processed the
// run's last file, and the run ends then rather than at its next report. Never destroyed: a
// detached worker may still tell it while the process ends.
std::condition_variable& workerEnded() {
    static auto* const told = new std::condition_variable;
    return *told;
}

// The files of one run that did not end up to date. Every name is known before the workers
// start, so marking a file never allocates: it cannot fail when memory has run out.
class FailedFiles {
public:
    void setNames(std::vector<std::string> names) {
        std::lock_guard lock(mutex_);
        failed_.assign(names.size(), false);
        names_ = std::move(names);
    }
    void mark(std::size_t position) noexcept {
        std::lock_guard lock(mutex_);
        if (position < failed_.size()) {
            failed_[position] = true;
        }
    }
    std::vector<std::string> inManifestOrder() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> names;
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (failed_[i]) {
                names.push_back(names_[i]);
            }
        }
        return names;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> names_;
    std::vector<bool> failed_;
};

// Counts the file a worker took as processed however its update ends, also when a failure
// escapes the worker and ends it: the run waits for the count. Not up to date unless told.
class ProcessedFile {
public:
    ProcessedFile(FailedFiles& failed, std::size_t position)
        : failed_(failed), position_(position) {}
    ~ProcessedFile() {
        if (!upToDate) {
            failed_.mark(position_);
        }
        std::lock_guard lock(filesProcessedLock);
        filesProcessed.fetch_add(1);
    }
    ProcessedFile(const ProcessedFile&) = delete;
    ProcessedFile& operator=(const ProcessedFile&) = delete;

    bool upToDate = false;

private:
    FailedFiles& failed_;
    std::size_t position_;
};

// Counts a worker as running until it ends, however it ends: once none is left, the run
// takes over what is still queued.
class LiveWorker {
public:
    explicit LiveWorker(std::atomic<int>& live) : live_(live) {}
    ~LiveWorker() {
        {
            std::lock_guard lock(filesProcessedLock);
            live_.fetch_sub(1);
        }
        workerEnded().notify_all();
    }
    LiveWorker(const LiveWorker&) = delete;
    LiveWorker& operator=(const LiveWorker&) = delete;

private:
    std::atomic<int>& live_;
};

void patchWorker(const std::shared_ptr<FileQueue>& queue,
                 const std::shared_ptr<FailedFiles>& failed) {
    while (std::optional<QueuedFile> item = queue->tryTake()) {
        ProcessedFile processed(*failed, item->position);
        try {
            processed.upToDate =
                item->file.update(MIRRORS(), item->patches ? &*item->patches : nullptr);
        } catch (const std::exception& failure) {
            writeLine("Could not update " + item->file.name + ": " + failure.what());
        } catch (...) {
            writeLine("Could not update " + item->file.name + ": unknown failure");
        }
    }
}

void flatpakStep(const std::string& installBase) {
    writeLine("Runnning in flatpak, not downloading OpenAL...");
    try {
        std::optional<Json>& manifest = manifestState();
        if (!manifest || !manifest->is_object() || !manifest->contains(kOpenAlName)) {
            throw std::runtime_error(std::string("The patch manifest has no entry '") +
                                     kOpenAlName + "'");
        }
        manifest->erase(kOpenAlName);
        const std::filesystem::path local = joinPath(installBase, kOpenAlName);
        if (std::filesystem::exists(std::filesystem::symlink_status(local))) {
            writeLine("Cleaning up unneeded OpenAL...");
            if (std::filesystem::is_directory(std::filesystem::symlink_status(local))) {
                throw std::runtime_error("Cannot delete '" + local.string() +
                                         "': it is a directory");
            }
            std::filesystem::remove(local);
            writeLine("Done!");
        }
    } catch (const std::exception& failure) {
        writeLine(failure.what());
    }
}

std::optional<std::string> stringMember(const Json& entry, const char* name) {
    const auto found = entry.find(name);
    if (found == entry.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

std::optional<Json> patchesMember(const Json& entry) {
    const auto found = entry.find("patches");
    if (found == entry.end() || !found->is_object()) {
        return std::nullopt;
    }
    return *found;
}

// Folders, each with the files of this run in it and their compHashes.
using FilesByFolder = std::map<std::filesystem::path, std::map<std::string, std::string>>;
using FolderSet = std::set<std::filesystem::path>;

// The folders of the game directory that hold a kept copy or a temporary file: what a run
// that was killed or crashed may have left.
FolderSet foldersWithLeftovers(const std::string& installBase) {
    FolderSet folders;
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(
        installBase, std::filesystem::directory_options::skip_permission_denied, error);
    for (; !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (isPartialCopyName(name) || isAtomicFileTemporaryName(name)) {
            folders.insert(it->path().parent_path().lexically_normal());
        }
    }
    return folders;
}

// Game files that are links are written beside the files they lead to: a killed run leaves
// its temporary files and kept copies there. Whether loc is such a link.
bool noteLinkTarget(const std::string& loc, const std::string& compHash, FilesByFolder& targets) {
    std::error_code error;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(loc, error))) {
        return false;
    }
    const std::filesystem::path target = resolveFileLinks(loc).lexically_normal();
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(target, error))) {
        return false;
    }
    targets[target.parent_path()][target.filename().string()] = compHash;
    return true;
}

// Builds the queue; throws when the manifest or an entry is not an object, or a directory
// cannot be created.
int queueSelectedFiles(FileQueue& queue, const std::string& installBase, VerifiedState& verified,
                       const FolderSet& leftoverFolders, FilesByFolder& directories,
                       FilesByFolder& linkTargets, std::vector<std::string>& names) {
    const std::optional<Json>& manifest = MANIFEST();
    if (!manifest) {
        throw std::runtime_error("There is no patch manifest");
    }
    if (!manifest->is_object()) {
        throw std::runtime_error("The patch manifest is not a JSON object");
    }
    const std::string platform = getPlatform();
    int total = 0;
    for (const auto& [name, entry] : manifest->items()) {
        if (!entry.is_object()) {
            throw std::runtime_error("The manifest entry of '" + name + "' is not a JSON object");
        }
        if (!isSelectedOnPlatform(entry, platform) || !isSafeManifestName(name)) {
            continue;
        }
        ManagedFile file(name, installBase, stringMember(entry, "hash"),
                         stringMember(entry, "compHash"), stringMember(entry, "dl"));
        file.verifiedState = &verified;
        // A name its update refuses owns no kept copy: "a/./b" must not sweep the copy of "a/b".
        if (!hasEmptyOrDotComponent(name)) {
            const std::filesystem::path loc = std::filesystem::path(file.loc).lexically_normal();
            const std::string compHash = file.compHash.value_or("");
            // A link's copy is kept beside its target; one beside the link is resumed by none.
            const bool linked = noteLinkTarget(file.loc, compHash, linkTargets);
            directories[loc.parent_path()][loc.filename().string()] = linked ? "" : compHash;
            file.mayHaveKeptCopy = linked || leftoverFolders.contains(loc.parent_path());
        }
        names.push_back(name);
        queue.post({std::move(file), patchesMember(entry), static_cast<std::size_t>(total)});
        ++total;
    }
    return total;
}

// A run that was killed or crashed may have left new contents half written, and kept copies
// of versions no longer wanted or of files that have left the manifest. Every folder of the
// game directory that holds such a file is swept, not only those of this run's files. Beside
// the file a game file's link leads to, which may lie outside the game directory among the
// player's own files, only that file's leftovers go.
void sweepLeftovers(const FolderSet& leftoverFolders, const FilesByFolder& directories,
                    const FilesByFolder& linkTargets) {
    FilesByFolder holders = directories;
    for (const std::filesystem::path& folder : leftoverFolders) {
        holders[folder];
    }
    for (const auto& [directory, targets] : linkTargets) {
        const auto holder = holders.find(directory);
        for (const auto& [name, compHash] : targets) {
            if (holder != holders.end()) {
                // A folder of the game directory: its own sweep must know this copy's owner.
                holder->second.emplace(name, compHash);
                continue;
            }
            removeLeftoverTemporaryFiles(directory, name);
            removeStaleKeptCopiesOf(directory / name, compHash);
        }
    }
    for (const auto& [directory, compHashes] : holders) {
        const std::filesystem::path where = directory.empty() ? "." : directory;
        removeLeftoverTemporaryFiles(where);
        removeStalePartialCopies(where, compHashes);
    }
}

} // namespace

unsigned patchWorkerCount(unsigned logicalProcessors) {
    return logicalProcessors == 0 ? 1 : logicalProcessors + logicalProcessors / 2;
}

unsigned patchFileJobCount(unsigned logicalProcessors) {
    return std::max(patchWorkerCount(logicalProcessors), kFilesInFlight);
}

std::string patchWorkerName(unsigned index) {
    return "Patcher-Worker-" + std::to_string(index);
}

std::string patchWorkerOsName(unsigned index) {
    return ("PatchWorker-" + std::to_string(index)).substr(0, 15);
}

bool isSafeManifestName(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos) {
        return false;
    }
    if (name.front() == '/' || name.front() == '\\') {
        return false;
    }
    if (name.size() >= 2 && name[1] == ':') {
        return false;
    }
    // Backslashes separate components on Windows; treat them so everywhere, since the same
    // manifest serves every platform.
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = name.find_first_of("/\\", start);
        const std::string_view component = name.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (component == "..") {
            return false;
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return true;
}

bool isSelectedOnPlatform(const Json& entry, const std::string& platform) {
    const auto only = entry.find("only");
    if (only == entry.end() || only->is_null()) {
        return platform == "linux2" || platform == "win32" || platform == "darwin" ||
               platform == "win64";
    }
    if (!only->is_array()) {
        return false;
    }
    for (const Json& item : *only) {
        if (item.is_string() && item.get_ref<const std::string&>() == platform) {
            return true;
        }
    }
    return false;
}

namespace {

std::string runInstallBase() {
    // The base resolved once at start-up: the game launch changes the working directory, and a
    // relative base must keep naming the same directory for every later run.
    const Settings& current = settings();
    std::string installBase = current.installDirectory;
    if (installBase.empty()) {
        // An empty base would leave every file without a location: the working directory.
        installBase = current.PatcherBaseDir.empty() ? std::string(".") : current.PatcherBaseDir;
    }
    return installBase;
}

// Raised by each "Verify game files": a run that was under way then must not write back what
// it trusted.
std::atomic<std::uint64_t> verifyRequests{0};

} // namespace

bool verifyGameFilesOnNextRun() {
    verifyRequests.fetch_add(1);
    return forgetVerifiedState(runInstallBase());
}

PatchSummary Patch(const ProgressCallback& progressCallback, const FileCallback& fileCallback) {
    filesProcessed = 0;
    int total = 0;
    auto queue = std::make_shared<FileQueue>();
    auto failed = std::make_shared<FailedFiles>();
    PatchSummary summary;
    const std::string installBase = runInstallBase();
    const std::uint64_t verifyRequestsAtStart = verifyRequests.load();

    const std::uint64_t wantedRate = downloadRateForNextRun();
    const std::uint64_t rateLimit = downloadMeter().setRateLimit(wantedRate);
    if (rateLimit != wantedRate) {
        writeLine("Download limit of " + std::to_string(wantedRate) + " bytes/s raised to " +
                  std::to_string(rateLimit / 1024) +
                  " KiB/s: mirrors close connections that wait longer between reads");
    }
    if (std::getenv("FLATPAK_ID") != nullptr) {
        flatpakStep(installBase);
    }
    // Shared with the workers, which may outlive a run that ended on their count.
    std::shared_ptr<VerifiedState> verified;
    try {
        verified = std::make_shared<VerifiedState>(installBase);
        FilesByFolder directories;
        FilesByFolder linkTargets;
        std::vector<std::string> names;
        const FolderSet leftoverFolders = foldersWithLeftovers(installBase);
        total = queueSelectedFiles(*queue, installBase, *verified, leftoverFolders, directories,
                                   linkTargets, names);
        failed->setNames(std::move(names));
        sweepLeftovers(leftoverFolders, directories, linkTargets);
    } catch (const std::exception& failure) {
        summary.stoppedEarly =
            "Patch run stopped before any file was updated: " + std::string(failure.what());
        std::cerr << *summary.stoppedEarly << std::endl;
        return summary;
    }
    summary.total = total;

    // More workers than cores: most of a worker's time goes to waiting for its transfer on
    // the engine, and the cores are shared out by CpuSlot, not by the number of workers.
    const unsigned workers = patchFileJobCount(std::thread::hardware_concurrency());
    auto live = std::make_shared<std::atomic<int>>(0);
    for (unsigned index = 0; index < workers; ++index) {
        live->fetch_add(1);
        try {
            // A failure that escapes a worker ends that worker alone; its line is on
            // standard error and its file is counted as not up to date.
            startDetachedThread({patchWorkerName(index), patchWorkerOsName(index)},
                                [queue, failed, live, verified] {
                                    const LiveWorker running(*live);
                                    patchWorker(queue, failed);
                                });
        } catch (const std::system_error& failure) {
            live->fetch_sub(1);
            std::cerr << "Cannot start " << patchWorkerName(index) << ": " << failure.what()
                      << std::endl;
            break;
        }
    }

    while (true) {
        const int reading = filesProcessed.load();
        if (fileCallback) {
            fileCallback(text::fill(text::UpdatedFilesTemplate,
                                    {std::to_string(reading), std::to_string(total)}));
        }
        if (progressCallback) {
            progressCallback(reading == 0 ? 0.0
                                          : static_cast<double>(reading) /
                                                static_cast<double>(total) * 100.0);
        }
        if (reading >= total) {
            summary.notUpToDate = failed->inManifestOrder();
            // Every file has been noted by now: a file counts once its update has ended.
            if (verifyRequests.load() == verifyRequestsAtStart) {
                verified->save();
            }
            return summary;
        }
        if (live->load() == 0) {
            // No worker could start, or every one ended on a failure: the count must still
            // reach the total for the run to end.
            patchWorker(queue, failed);
            continue;
        }
        std::unique_lock lock(filesProcessedLock);
        workerEnded().wait_for(lock, kReportInterval,
                               [&] { return filesProcessed.load() >= total || live->load() == 0; });
    }
}

} // namespace lks

namespace lks {

std::string notUpToDateLine(const PatchSummary& summary) {
    if (summary.stoppedEarly) {
        return *summary.stoppedEarly;
    }
    // A few names say which files; a thousand would drown the log.
    constexpr std::size_t kNamesShown = 3;
    const std::vector<std::string>& names = summary.notUpToDate;
    std::string line = std::to_string(names.size()) + " of " + std::to_string(summary.total) +
                       (summary.total == 1 ? " file" : " files") +
                       (names.size() == 1 ? " is" : " are") + " not up to date: ";
    for (std::size_t i = 0; i < names.size() && i < kNamesShown; ++i) {
        line += (i == 0 ? "" : ", ") + names[i];
    }
    if (names.size() > kNamesShown) {
        line += " and " + std::to_string(names.size() - kNamesShown) + " more";
    }
    return line;
}

} // namespace lks
