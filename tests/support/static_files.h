#pragma once
// Serves a directory tree as static files on a TestHttpsServer, as a download mirror does,
// with faults chosen per file.
//
//   TestHttpsServer server;
//   StaticFiles mirror(server, "/patches/", gameFilesDir);
//   mirror.setFault("bin/engine.bz2", FileFault::CorruptBytes);
//   std::string base = mirror.baseUrl(); // "https://localhost:PORT/patches/"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "support/test_https_server.h"

namespace lks::testing {

enum class FileFault {
    None,
    CorruptBytes,    // one byte in the middle changed (a byte added to an empty file)
    NoContentLength, // sent chunked, without a Content-Length header
    ShortBody,       // the full Content-Length declared, half the bytes sent, then closed
    NotFound,        // 404
    ServerError,     // 500
    Stall,           // accepted, then nothing for the stall duration, then closed
    IgnoresRange,    // the whole file with status 200, whatever part was asked for

    // 416 to any Range request; a request without one is served.
    RangeNotSatisfiable,
    // The part asked for (206 for a Range request) declared, cut short at a random byte
    // (see setCutSeed), then closed.
    CutAtRandomByte,
    // Accepted, then the connection reset (TCP RST) without a byte.
    Reset,
};

class StaticFiles {
public:
    // Answers GET urlPrefix + relative path with the file root / relative path; a missing
    // file, a directory or a path that leaves root gets 404. Files are read per request, so
    // a test may change them between requests. urlPrefix must start and end with "/".
    StaticFiles(TestHttpsServer& server, std::string urlPrefix, std::filesystem::path root);

    // The mirror's address with its final "/".
    std::string baseUrl() const;

    // relativePath as it appears in the URL after the prefix, e.g. "bin/engine.bz2".
    void setFault(const std::string& relativePath, FileFault fault);
    void clearFaults();
    // How long a Stall lasts (default 60 s; it ends early when the server stops).
    void setStallDuration(std::chrono::milliseconds duration);
    // Sends every file at about this many bytes per second (0: as fast as it can), in
    // pieces of a twentieth of a second.
    void setRate(std::size_t bytesPerSecond);
    // Seeds the positions CutAtRandomByte cuts at, so a run can be repeated.
    void setCutSeed(unsigned seed);

private:
    struct State;
    std::string baseUrl_;
    std::shared_ptr<State> state_;
};

} // namespace lks::testing
