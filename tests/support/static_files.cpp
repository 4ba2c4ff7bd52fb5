#include "support/static_files.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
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

    FileFault faultOf(const std::string& relative) {
        std::lock_guard lock(mutex);
        const auto found = faults.find(relative);
        return found == faults.end() ? FileFault::None : found->second;
    }

    std::optional<std::string> read(const std::string& relative) const {
        const std::filesystem::path wanted = std::filesystem::path(relative).lexically_normal();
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
        default:
            break;
        }
        std::optional<std::string> bytes = read(relative);
        if (!bytes) {
            return Reply::withStatus(404);
        }
        switch (fault) {
        case FileFault::CorruptBytes:
            if (bytes->empty()) {
                bytes->push_back('\x5a');
            } else {
                (*bytes)[bytes->size() / 2] ^= 0x5a;
            }
            break;
        case FileFault::NoContentLength:
            return Reply::chunked(std::move(*bytes));
        case FileFault::IgnoresRange:
            return Reply::raw(statusLine(200) + "\r\nContent-Type: application/octet-stream" +
                              "\r\nContent-Length: " + std::to_string(bytes->size()) +
                              "\r\nConnection: close\r\n\r\n" + *bytes);
        case FileFault::ShortBody: {
            const std::size_t full = bytes->size();
            bytes->resize(full / 2);
            return Reply::shortBody(std::move(*bytes), full);
        }
        default:
            break;
        }
        std::lock_guard lock(mutex);
        if (rate > 0) {
            constexpr auto kInterval = std::chrono::milliseconds(50);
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

void StaticFiles::setStallDuration(std::chrono::milliseconds duration) {
    std::lock_guard lock(state_->mutex);
    state_->stallDuration = duration;
}

} // namespace lks::testing
