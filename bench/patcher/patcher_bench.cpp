// patcher-bench: the helper of bench/run-patcher.
//   patcher-bench make-tree DIR            deterministic game-like tree of about 1 GiB
//   patcher-bench serve ROOT [SNDBUF]      serves ROOT at /patches/ over loopback HTTPS;
//                                          prints "URL CA_FILE CERT_FILE KEY_FILE" (the
//                                          server's certificate and key, for a second
//                                          server of the same release), then for every
//                                          line read on stdin the reply body bytes sent
//                                          so far; runs until stdin closes. SNDBUF: the
//                                          kernel's send buffer per connection in bytes
//   patcher-bench run GAME MANIFEST URL CA [LIMIT]
//                                          one patch run of MANIFEST from mirror URL into
//                                          GAME, at the download limit LIMIT (bytes/s) when
//                                          given; prints "peak_rss_kib N" on standard error

#include "patcher/Patcher.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

#include <sys/resource.h>

#include "codec/json.h"
#include "config/settings.h"
#include "net/http.h"
#include "support/static_files.h"
#include "support/test_https_server.h"
#include "support/test_pki.h"

namespace {

constexpr int kLargeFiles = 24;
constexpr std::size_t kLargeSize = std::size_t{40} << 20;
constexpr int kSmallFiles = 2000;

// Game-like data: pieces copied from a small set of recurring blocks (tables, meshes that
// repeat), mixed with noise (compressed textures). bzip2 shrinks it about threefold.
std::string gameData(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<std::string> blocks(512);
    for (auto& block : blocks) {
        block.resize(48 + random() % 80);
        for (char& c : block) {
            c = static_cast<char>(random() % 40);
        }
    }
    std::string data;
    data.reserve(size);
    while (data.size() < size) {
        const std::uint64_t choice = random();
        if (choice % 100 < 22) {
            for (int i = 0; i < 8; ++i) {
                const std::uint64_t noise = random();
                data.append(reinterpret_cast<const char*>(&noise), sizeof(noise));
            }
        } else {
            data += blocks[(choice >> 8) % blocks.size()];
        }
    }
    data.resize(size);
    return data;
}

void writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!file) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

int makeTree(const std::filesystem::path& root) {
    for (int i = 0; i < kLargeFiles; ++i) {
        const std::size_t size = kLargeSize - (static_cast<std::size_t>(i) << 16);
        writeFile(root / "data" / ("pack" + std::to_string(i) + ".pak"), gameData(size, 1000 + i));
    }
    std::mt19937_64 random(7);
    for (int i = 0; i < kSmallFiles; ++i) {
        const std::size_t size = 4096 + random() % (60 * 1024);
        writeFile(root / "assets" / ("group" + std::to_string(i % 40)) /
                      ("item" + std::to_string(i) + ".res"),
                  gameData(size, 5000 + i));
    }
    return 0;
}

int serve(const std::filesystem::path& root, int sendBufferBytes) {
    // Connections stay open as a production mirror keeps them, so that clients which reuse
    // them can, and small replies leave at once rather than after Nagle's wait.
    lks::testing::TestHttpsServer server(lks::testing::ServerOptions{
        .keepAliveRequests = 100000,
        .keepAliveIdle = std::chrono::seconds(30),
        .tcpNoDelay = true,
        .countBodyBytes = true,
        .sendBufferBytes = sendBufferBytes,
    });
    lks::testing::StaticFiles mirror(server, "/patches/", root);
    const auto& pki = lks::testing::TestPki::instance();
    std::cout << mirror.baseUrl() << " " << pki.caFile() << " " << pki.serverCertFile() << " "
              << pki.serverKeyFile() << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
        std::cout << server.bodyBytesSent() << std::endl;
    }
    return 0;
}

int run(const std::string& game, const std::string& manifestPath, const std::string& url,
        const std::string& caFile, std::uint64_t limit) {
    lks::SettingsInputs inputs;
    inputs.patcherBase = game;
    inputs.workingDirectory = std::filesystem::current_path();
    inputs.profile = lks::localProfile(1, caFile);
    lks::Settings settings = lks::computeSettings(inputs);
    settings.maxDownloadRate = limit;
    lks::installSettings(settings);
    lks::http::setDefaultCaFile(caFile);
    std::ifstream file(manifestPath, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    lks::setManifestForTesting(lks::parseJson(text.str()));
    lks::setMirrorsForTesting({url});
    lks::Patch(nullptr, nullptr);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::cerr << "peak_rss_kib " << usage.ru_maxrss << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "make-tree" && argc == 3) {
            return makeTree(argv[2]);
        }
        if (command == "serve" && (argc == 3 || argc == 4)) {
            return serve(argv[2], argc == 4 ? std::stoi(argv[3]) : 0);
        }
        if (command == "run" && (argc == 6 || argc == 7)) {
            return run(argv[2], argv[3], argv[4], argv[5], argc == 7 ? std::stoull(argv[6]) : 0);
        }
    } catch (const std::exception& failure) {
        std::cerr << "patcher-bench: " << failure.what() << std::endl;
        return 1;
    }
    std::cerr << "usage: patcher-bench make-tree DIR | serve ROOT [SNDBUF] | run GAME MANIFEST "
                 "URL CA [LIMIT]\n";
    return 2;
}
