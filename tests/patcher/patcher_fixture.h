#pragma once
// Shared set-up of the patcher tests: a game directory, a local HTTPS server with up to three
// static mirrors, and helpers that publish files and patches on them as the release tool does.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "codec/json.h"
#include "patcher/Patcher.h"
#include "support/files.h"
#include "support/static_files.h"
#include "support/temp_dir.h"
#include "support/test_https_server.h"

namespace lks::testing {

// Deterministic bytes that compress a little, like game data.
std::string sampleBytes(std::size_t size, unsigned seed);

// A patch run at a download limit chosen as the player chooses it: what it ended with, how long
// it took and how many bytes came down. The limit is cleared again afterwards.
struct LimitedRun {
    PatchSummary summary;
    double seconds = 0;
    std::uint64_t received = 0;
};
LimitedRun patchAtChosenRate(std::uint64_t bytesPerSecond);

struct PublishedFile {
    std::string hash;
    std::string compHash;
};

class MirrorFixture;

// Starts a program with its standard output and error going to `log`; throws when it cannot.
pid_t spawnLogged(const std::vector<std::string>& arguments, const std::filesystem::path& log);

// The arguments of a whole patch run in a process of its own (`child`: the soak's child) of
// `manifest` from the fixture's first mirror, the manifest, mirror list and result kept
// under work; with a moment, the run stops there and writes work/mark.txt.
std::vector<std::string> patchRunChildArguments(const std::string& child, MirrorFixture& mirrors,
                                                const std::filesystem::path& work,
                                                const Json& manifest, const std::string& stallMs,
                                                const char* moment = nullptr);

class MirrorFixture {
public:
    explicit MirrorFixture(int mirrorCount = 3);
    MirrorFixture(int mirrorCount, const ServerOptions& serverOptions);

    const std::filesystem::path& game() const { return game_.path(); }
    std::filesystem::path mirrorRoot(int index) const;
    StaticFiles& mirror(int index) { return *mirrors_.at(index); }
    std::vector<std::string> mirrorUrls() const;
    TestHttpsServer& server() { return server_; }

    // Writes name.bz2 (our level-9 bzip2) under every mirror root.
    PublishedFile publish(const std::string& name, const std::string& contents);
    // Writes a patch file under every mirror root and returns its descriptor.
    Json publishPatch(const std::string& fileName, const std::string& oldContents,
                      const std::string& newContents);
    // The same for a BSDIFF40 patch given as it is, however it was made.
    Json publishPatchBytes(const std::string& fileName, const std::string& patch);
    // Writes the same bytes under every mirror root.
    void putOnMirrors(const std::string& relativePath, const std::string& bytes);

    // Paths requested so far, in order.
    std::vector<std::string> requestedPaths() const;

private:
    TemporaryDirectory game_;
    TemporaryDirectory mirrorsDir_;
    TestHttpsServer server_;
    std::vector<std::unique_ptr<StaticFiles>> mirrors_;
};

} // namespace lks::testing
