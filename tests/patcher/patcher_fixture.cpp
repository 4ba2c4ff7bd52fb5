/*
 * Builds the patcher tests' setting: MirrorFixture owns a temporary game directory, a temporary
 * tree of mirror roots and a local HTTPS server, and attaches one static file handler per root
 * under /mirror<i>/. Publishing writes level-9 bzip2 bytes into every root and returns the SHA-1
 * values a manifest entry or patch descriptor needs, so manifests are built from what the mirrors
 * really serve. Free helpers make repeatable sample data, time a patch run at a chosen download
 * rate, and start a child patch process with its output logged to a file.
 */
#include "patcher_fixture.h"

#include <chrono>
#include <random>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include "codec/bsdiff.h"
#include "codec/bz2.h"
#include "codec/digest.h"
#include "config/settings.h"
#include "patcher/downloadmeter.h"
#include "support/local_settings.h"
#include "support/test_pki.h"

extern char** environ;

namespace lks::testing {

std::string sampleBytes(std::size_t size, unsigned seed) {
    // The bytes depend only on size and seed, so a test can regenerate the expected contents of a
    // file from the same seed.
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Mostly a small alphabet with runs, some noise: bzip2 shrinks it about threefold.
        const unsigned value = engine();
        // Three of four draws have bit 8 or 9 set and give 'a' to 'h' from the low three bits; the
        // rest keep their low byte. For example 0x1A5 has bit 8 set and 5 in its low bits, giving
        // 'f'.
        bytes[i] = static_cast<char>((value & 0x300) ? 'a' + (value & 7) : value & 0xff);
    }
    return bytes;
}

LimitedRun patchAtChosenRate(std::uint64_t bytesPerSecond) {
    setChosenDownloadRate(bytesPerSecond);
    // The meter's total is kept across runs, so this run's bytes are the difference from this
    // snapshot: 1200 before and 5200 after gives received 4000.
    const std::uint64_t before = downloadMeter().totalBytes();
    const auto start = std::chrono::steady_clock::now();
    LimitedRun run{Patch(nullptr, nullptr)};
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.received = downloadMeter().totalBytes() - before;
    // Both the chosen rate and the meter's own limit are reset before returning, so a later run in
    // the same process does not start with this one's setting.
    clearChosenDownloadRate();
    downloadMeter().setRateLimit(0);
    return run;
}

pid_t spawnLogged(const std::vector<std::string>& arguments, const std::filesystem::path& log) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        // argv points into the strings of arguments, which outlive the spawn call; the const_cast
        // only meets posix_spawn's non-const signature, and the list ends with the null it
        // requires.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in order in the child: stdout is opened on the log, truncated, and then
    // stderr is made a copy of it, so both streams land in one file.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    // posix_spawn takes argv[0] as a path without searching PATH and returns an error number
    // rather than setting errno; the child gets this process's environment.
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::runtime_error("cannot start " + arguments.front());
    }
    return pid;
}

std::vector<std::string> patchRunChildArguments(const std::string& child, MirrorFixture& mirrors,
                                                const std::filesystem::path& work,
                                                const Json& manifest, const std::string& stallMs,
                                                const char* moment) {
    writeFile(work / "manifest.json", manifest.dump());
    writeFile(work / "mirrors.txt", mirrors.mirrorUrls()[0] + "\n");
    // The order is positional and must match what the child reads: CA file, server port, game
    // directory, manifest, mirror list, stall milliseconds, result file; only the first mirror URL
    // was written, so the fixture needs at least one.
    std::vector<std::string> arguments = {child,
                                          TestPki::instance().caFile(),
                                          std::to_string(mirrors.server().port()),
                                          mirrors.game().string(),
                                          (work / "manifest.json").string(),
                                          (work / "mirrors.txt").string(),
                                          stallMs,
                                          (work / "result.txt").string()};
    if (moment != nullptr) {
        arguments.emplace_back(moment);
        arguments.push_back((work / "mark.txt").string());
    }
    return arguments;
}

MirrorFixture::MirrorFixture(int mirrorCount) : MirrorFixture(mirrorCount, ServerOptions{}) {}

MirrorFixture::MirrorFixture(int mirrorCount, const ServerOptions& serverOptions)
    : game_("lks-game-"), mirrorsDir_("lks-mirrors-"), server_(serverOptions) {
    for (int i = 0; i < mirrorCount; ++i) {
        std::filesystem::create_directories(mirrorRoot(i));
        // Mirror i serves directory m<i> under /mirror<i>/; roots are created first so publishing
        // can write into them.
        mirrors_.push_back(std::make_unique<StaticFiles>(
            server_, "/mirror" + std::to_string(i) + "/", mirrorRoot(i)));
    }
    installLocalSettings(server_, game_.path());
}

std::filesystem::path MirrorFixture::mirrorRoot(int index) const {
    // Appended: GCC 12 at -O3 warns falsely (-Wrestrict) on "m" + string.
    std::string name = "m";
    name += std::to_string(index);
    return mirrorsDir_.path() / name;
}

std::vector<std::string> MirrorFixture::mirrorUrls() const {
    std::vector<std::string> urls;
    for (const auto& mirror : mirrors_) {
        urls.push_back(mirror->baseUrl());
    }
    return urls;
}

void MirrorFixture::putOnMirrors(const std::string& relativePath, const std::string& bytes) {
    for (std::size_t i = 0; i < mirrors_.size(); ++i) {
        writeFile(mirrorRoot(static_cast<int>(i)) / relativePath, bytes);
    }
}

PublishedFile MirrorFixture::publish(const std::string& name, const std::string& contents) {
    const std::string compressed = bz2Compress(contents, 9);
    putOnMirrors(name + ".bz2", compressed);
    return {sha1Hex(contents), sha1Hex(compressed)};
}

Json MirrorFixture::publishPatch(const std::string& fileName, const std::string& oldContents,
                                 const std::string& newContents) {
    return publishPatchBytes(fileName, bsdiffMake(oldContents, newContents));
}

Json MirrorFixture::publishPatchBytes(const std::string& fileName, const std::string& patch) {
    // Unlike publish, the compressed patch is stored under fileName exactly, with no .bz2 added;
    // the descriptor holds the hash of the raw patch and of the stored compressed bytes.
    const std::string compressed = bz2Compress(patch, 9);
    putOnMirrors(fileName, compressed);
    return Json{{"filename", fileName},
                {"patchHash", sha1Hex(patch)},
                {"compPatchHash", sha1Hex(compressed)}};
}

std::vector<std::string> MirrorFixture::requestedPaths() const {
    std::vector<std::string> paths;
    // Keeps only each request's path, in the server's recorded order, including requests to
    // handlers outside the mirrors.
    for (const RecordedRequest& request : server_.requests()) {
        paths.push_back(request.path);
    }
    return paths;
}

} // namespace lks::testing
