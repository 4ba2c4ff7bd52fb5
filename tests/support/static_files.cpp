/*
 * Turns a directory into a mirror on a TestHttpsServer. The constructor registers one GET prefix
 * route whose handler holds the shared State, so that state lives as long as the server keeps the
 * route. State::answer looks up the file's fault, reads the file from disk on every request,
 * checks the Range header and builds a Reply. Faults, rate, stall time and the cut generator share
 * one mutex, because setters run on the test's thread while answers run on the server's workers.
 */
#include "support/static_files.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>

namespace lks::testing {

struct StaticFiles::State {
    std::string prefix;
    std::filesystem::path root;
    std::mutex mutex;
    std::map<std::string, FileFault> faults;
    std::chrono::milliseconds stallDuration{60000};
    std::size_t rate = 0;
    std::mt19937_64 cutRandom{20261217};

    std::size_t cutPosition(std::size_t size) {
        std::lock_guard lock(mutex);
        // Draws from 0 to size - 1, so a cut always holds back at least one byte: for a part of 10
        // bytes, at most 9 go out. An empty part gives 0.
        return size == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, size - 1)(cutRandom);
    }

    static Reply rangeNotSatisfiable(std::size_t size) {
        return Reply::raw(statusLine(416) + "\r\nContent-Range: bytes */" + std::to_string(size) +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }

    // "bytes=N-" as the patcher asks for it; none for anything else.
    static std::optional<std::size_t> rangeStart(const RecordedRequest& request) {
        const std::optional<std::string> range = request.header("Range");
        if (!range || !range->starts_with("bytes=") || !range->ends_with("-")) {
            return std::nullopt;
        }
        // Strips the six-character "bytes=" and the final "-", so "bytes=100-" leaves "100". A
        // digit string too large for stoull throws std::out_of_range instead of returning none.
        const std::string digits = range->substr(6, range->size() - 7);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(std::stoull(digits));
    }

    FileFault faultOf(const std::string& relative) {
        std::lock_guard lock(mutex);
        const auto found = faults.find(relative);
        return found == faults.end() ? FileFault::None : found->second;
    }

    std::optional<std::string> read(const std::string& relative) const {
        const std::filesystem::path wanted = std::filesystem::path(relative).lexically_normal();
        // Normalising first turns "a/../../x" into "../x", which is refused. An empty relative
        // path is a request for the prefix itself.
        if (relative.empty() || wanted.is_absolute() || wanted.string().starts_with("..")) {
            return std::nullopt;
        }
        const auto file = root / wanted;
        std::error_code error;
        if (!std::filesystem::is_regular_file(file, error)) {
            return std::nullopt;
        }
        std::ifstream in(file, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    Reply answer(const RecordedRequest& request) {
        // The server routes only paths that start with this prefix here, so the rest is the file's
        // path in the same form setFault takes.
        const std::string relative = request.path.substr(prefix.size());
        const FileFault fault = faultOf(relative);
        switch (fault) {
        case FileFault::NotFound:
            return Reply::withStatus(404);
        case FileFault::ServerError:
            return Reply::withStatus(500);
        case FileFault::Stall: {
            std::lock_guard lock(mutex);
            return Reply::stall(stallDuration);
        }
        case FileFault::Reset:
            return Reply::resetWithoutAnswer();
        default:
            break;
        }
        std::optional<std::string> bytes = read(relative);
        if (!bytes) {
            return Reply::withStatus(404);
        }
        // As nginx, Apache and the object stores answer a Range that starts at the end.
        if (const std::optional<std::size_t> from = rangeStart(request);
            from && !bytes->empty() && *from >= bytes->size() && fault != FileFault::IgnoresRange) {
            // Reached, for example, with "bytes=1000-" on a 1000-byte file. An empty file skips
            // this check and is served whole. IgnoresRange also skips it, so it still sends
            // everything.
            return rangeNotSatisfiable(bytes->size());
        }
        switch (fault) {
        case FileFault::CorruptBytes:
            if (bytes->empty()) {
                // An empty file has no middle byte, so it grows by one. A 5-byte file has byte 2
                // changed. Either way the code then falls through to the ordinary send below.
                bytes->push_back('\x5a');
            } else {
                (*bytes)[bytes->size() / 2] ^= 0x5a;
            }
            break;
        case FileFault::NoContentLength:
            return Reply::chunked(std::move(*bytes));
        case FileFault::IgnoresRange:
            // Sent as Raw, so the library cannot turn it into a 206: the head says 200 and the
            // whole file follows whatever the Range asked for.
            return Reply::raw(statusLine(200) + "\r\nContent-Type: application/octet-stream" +
                              "\r\nContent-Length: " + std::to_string(bytes->size()) +
                              "\r\nConnection: close\r\n\r\n" + *bytes);
        case FileFault::RangeNotSatisfiable:
            if (request.header("Range")) {
                return rangeNotSatisfiable(bytes->size());
            }
            break;
        case FileFault::CutAtRandomByte: {
            const std::size_t full = bytes->size();
            // Without a Range the cut counts from byte 0 and the answer is a 200, and "bytes=0-"
            // is treated the same way. For example, a 100-byte file asked from byte 40 declares
            // 40-99/100 with Content-Length 60, then sends between 0 and 59 of those bytes.
            const std::size_t from = rangeStart(request).value_or(0);
            if (from > 0 && from >= full) {
                return rangeNotSatisfiable(full);
            }
            std::string head;
            if (from > 0) {
                head = statusLine(206) + "\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                       std::to_string(full - 1) + "/" + std::to_string(full);
            } else {
                head = statusLine(200);
            }
            const std::size_t part = full - from;
            const std::size_t sent = cutPosition(part);
            return Reply::raw(head + "\r\nContent-Type: application/octet-stream" +
                              "\r\nContent-Length: " + std::to_string(part) +
                              "\r\nConnection: close\r\n\r\n" + bytes->substr(from, sent));
        }
        case FileFault::ShortBody: {
            const std::size_t full = bytes->size();
            // A 7-byte file declares 7 and sends its first 3 bytes; a 1-byte file sends none.
            bytes->resize(full / 2);
            return Reply::shortBody(std::move(*bytes), full);
        }
        default:
            break;
        }
        std::lock_guard lock(mutex);
        if (rate > 0) {
            constexpr auto kInterval = std::chrono::milliseconds(50);
            // Each piece is a twentieth of the rate and goes out every 50 ms, so 10000 bytes per
            // second gives 500-byte pieces. Rates under 20 still send one byte per piece.
            return Reply::paced(std::move(*bytes), std::max<std::size_t>(1, rate / 20), kInterval);
        }
        return Reply::text(std::move(*bytes), 200, "application/octet-stream");
    }
};

StaticFiles::StaticFiles(TestHttpsServer& server, std::string urlPrefix, std::filesystem::path root)
    : state_(std::make_shared<State>()) {
    if (!urlPrefix.starts_with('/') || !urlPrefix.ends_with('/')) {
        throw std::invalid_argument("StaticFiles: the URL prefix must start and end with \"/\"");
    }
    baseUrl_ = server.url(urlPrefix);
    state_->prefix = urlPrefix;
    state_->root = std::move(root);
    server.onGet(urlPrefix, [state = state_](const RecordedRequest& request) {
        return state->answer(request);
    });
}

std::string StaticFiles::baseUrl() const {
    return baseUrl_;
}

void StaticFiles::setFault(const std::string& relativePath, FileFault fault) {
    std::lock_guard lock(state_->mutex);
    state_->faults[relativePath] = fault;
}

void StaticFiles::clearFaults() {
    std::lock_guard lock(state_->mutex);
    state_->faults.clear();
}

void StaticFiles::setRate(std::size_t bytesPerSecond) {
    std::lock_guard lock(state_->mutex);
    state_->rate = bytesPerSecond;
}

void StaticFiles::setCutSeed(unsigned seed) {
    std::lock_guard lock(state_->mutex);
    state_->cutRandom.seed(seed);
}

void StaticFiles::setStallDuration(std::chrono::milliseconds duration) {
    std::lock_guard lock(state_->mutex);
    state_->stallDuration = duration;
}

} // namespace lks::testing
