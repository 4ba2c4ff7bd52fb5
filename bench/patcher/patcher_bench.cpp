// patcher-bench: the helper of bench/run-patcher.
//   patcher-bench make-tree DIR            deterministic game-like tree of about 1 GiB
//   patcher-bench serve ROOT [SNDBUF]      serves ROOT at /patches/ over loopback HTTPS;
//                                          prints "URL CA_FILE CERT_FILE KEY_FILE" (the
//                                          server's certificate and key, for a second
//                                          server of the same release), then for every
//                                          line read on stdin the reply body bytes sent
//                                          so far; runs until stdin closes. SNDBUF: the
//                                          kernel's send buffer per connection in bytes
//   patcher-bench serve-hostile ROOT HOSTILE_LENGTH
//                                          as serve, with a 64 KiB send buffer per connection,
//                                          and a bad mirror beside it at /hostile/: every file
//                                          there is HOSTILE_LENGTH bytes of "BZh9", one block
//                                          marker and random bytes; a line "hostile" on stdin
//                                          is answered with the bytes it handed its connections
//   patcher-bench run GAME MANIFEST URL CA [LIMIT]
//                                          one patch run of MANIFEST from mirror URL (several
//                                          mirrors: URL,URL...) into GAME, at the download
//                                          limit LIMIT (bytes/s) when given; prints
//                                          "peak_rss_kib N" on standard error
//   patcher-bench bz2-decode FILE...       decodes each bzip2 FILE on this one thread with the
//                                          launcher's decoder; prints the SHA-1 of each output

#include "patcher/Patcher.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "codec/bz2_decoder.h"
#include "codec/bz2_sequential.h"
#include "codec/digest.h"
#include "codec/json.h"
#include "config/settings.h"
#include "net/http.h"
#include "support/lone_marker.h"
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

int serve(const std::filesystem::path& root, int sendBufferBytes,
          std::optional<std::uint64_t> hostileLength) {
    // Connections stay open as a production mirror keeps them, so that clients which reuse
    // them can, and small replies leave at once rather than after Nagle's wait. Beside a bad
    // mirror, what the launcher did not read stays with the server, not in its socket.
    lks::testing::TestHttpsServer server(lks::testing::ServerOptions{
        .keepAliveRequests = 100000,
        .keepAliveIdle = std::chrono::seconds(30),
        .tcpNoDelay = true,
        .countBodyBytes = true,
        // As nginx's send_timeout there: a reader that stopped is dropped after a minute.
        .writeTimeout =
            hostileLength ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(5000),
        .sendBufferBytes = hostileLength ? 64 << 10 : sendBufferBytes,
    });
    lks::testing::StaticFiles mirror(server, "/patches/", root);
    // The furthest byte of a bad answer handed to a connection.
    auto hostileBytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    if (hostileLength) {
        server.onGet("/hostile/",
                     [length = *hostileLength, hostileBytes](const lks::testing::RecordedRequest&) {
                         return lks::testing::Reply::generated(
                             length, [hostileBytes](std::uint64_t offset, std::size_t size) {
                                 std::uint64_t seen = hostileBytes->load();
                                 while (seen < offset + size &&
                                        !hostileBytes->compare_exchange_weak(seen, offset + size)) {
                                 }
                                 return lks::testing::loneMarkerBytes(offset, size);
                             });
                     });
    }
    const auto& pki = lks::testing::TestPki::instance();
    std::cout << mirror.baseUrl() << " " << pki.caFile() << " " << pki.serverCertFile() << " "
              << pki.serverKeyFile() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::cout << (line == "hostile" ? hostileBytes->load() : server.bodyBytesSent())
                  << std::endl;
    }
    return 0;
}

std::vector<std::string> splitUrls(const std::string& urls) {
    std::vector<std::string> list;
    std::size_t start = 0;
    for (std::size_t comma = urls.find(','); comma != std::string::npos;
         comma = urls.find(',', start)) {
        list.push_back(urls.substr(start, comma - start));
        start = comma + 1;
    }
    list.push_back(urls.substr(start));
    return list;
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
    lks::setMirrorsForTesting(splitUrls(url));
    lks::Patch(nullptr, nullptr);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::cerr << "peak_rss_kib " << usage.ru_maxrss << std::endl;
    return 0;
}

int bz2DecodeFiles(int count, char** files) {
    for (int i = 0; i < count; ++i) {
        std::ifstream in(files[i], std::ios::binary);
        std::ostringstream compressed;
        compressed << in.rdbuf();
        if (!in) {
            throw std::runtime_error(std::string("cannot read ") + files[i]);
        }
        const std::string out =
            lks::bz2_detail::decompressOwn(compressed.str(), 0, lks::kBz2NoLimit);
        std::cout << lks::sha1Hex(out) << "  " << files[i] << "\n";
    }
    std::cout.flush();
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
            return serve(argv[2], argc == 4 ? std::stoi(argv[3]) : 0, std::nullopt);
        }
        if (command == "serve-hostile" && argc == 4) {
            return serve(argv[2], 0, std::stoull(argv[3]));
        }
        if (command == "bz2-decode" && argc >= 3) {
            return bz2DecodeFiles(argc - 2, argv + 2);
        }
        if (command == "run" && (argc == 6 || argc == 7)) {
            return run(argv[2], argv[3], argv[4], argv[5], argc == 7 ? std::stoull(argv[6]) : 0);
        }
    } catch (const std::exception& failure) {
        std::cerr << "patcher-bench: " << failure.what() << std::endl;
        return 1;
    }
    std::cerr
        << "usage: patcher-bench make-tree DIR | serve ROOT [SNDBUF] | serve-hostile ROOT "
           "HOSTILE_LENGTH | run GAME MANIFEST URL[,URL...] CA [LIMIT] | bz2-decode FILE...\n";
    return 2;
}
