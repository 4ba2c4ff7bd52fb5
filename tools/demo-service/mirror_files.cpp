/*
 * Maps a request's path remainder to a regular file inside the mirror root, then fills an httplib
 * response with that file's bytes. resolveMirrorPath first refuses names by their text, then makes
 * the root and the file canonical and requires the file's components to begin with the root's, so
 * links out of the tree are refused too. serveMirrorFile reads the whole file into a shared
 * string, may flip one byte in it, and then either sets it as the content at once or hands it to a
 * provider that sends it in paced pieces. The provider keeps the string alive after this function
 * returns, but it holds only a reference to "stopping", which must outlive the response.
 */
#include "mirror_files.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

namespace lks::demo {
namespace fs = std::filesystem;

std::optional<fs::path> resolveMirrorPath(const fs::path& root, std::string_view relative) {
    if (relative.empty() || relative.find('\0') != std::string_view::npos ||
        relative.find('\\') != std::string_view::npos) {
        return std::nullopt;
    }
    const fs::path name(relative);
    if (name.is_absolute() || name.has_root_name()) {
        return std::nullopt;
    }
    // Any ".." component refuses the name, even one that would stay inside the tree, such as
    // "a/../b".
    for (const auto& part : name) {
        if (part == "..") {
            return std::nullopt;
        }
    }
    std::error_code error;
    // The root must exist: if it cannot be made canonical, every name is refused.
    const fs::path base = fs::canonical(root, error);
    if (error) {
        return std::nullopt;
    }
    // Making the joined name canonical resolves links and fails for a missing file, so nonexistent
    // names end here.
    const fs::path file = fs::canonical(base / name, error);
    if (error || !fs::is_regular_file(file, error)) {
        return std::nullopt;
    }
    // A symbolic link inside the tree must not lead out of it.
    const auto [rootEnd, unused] =
        std::mismatch(base.begin(), base.end(), file.begin(), file.end());
    // The comparison is by component, not by text. For example, base /srv/mirror and file
    // /srv/other/x part at "mirror" against "other", so rootEnd is not base.end() and the name is
    // refused; /srv/mirror2 is likewise not taken as inside /srv/mirror.
    if (rootEnd != base.end()) {
        return std::nullopt;
    }
    return file;
}

void serveMirrorFile(const fs::path& file, const MirrorBehaviour& behaviour,
                     const std::atomic<bool>& stopping, httplib::Response& response) {
    std::ifstream in(file, std::ios::binary);
    auto bytes = std::make_shared<std::string>(std::istreambuf_iterator<char>(in),
                                               std::istreambuf_iterator<char>());
    // Only a read that stopped before the end of the file counts as a failure; reaching eof is the
    // normal way the read ends.
    if (!in.good() && !in.eof()) {
        response.status = 500;
        return;
    }
    if (behaviour.corrupt) {
        // An empty file gets one byte so that it still differs from the original; otherwise the
        // byte at size/2 is inverted (a 10-byte file changes index 5).
        if (bytes->empty()) {
            bytes->push_back('x');
        } else {
            (*bytes)[bytes->size() / 2] ^= static_cast<char>(0xFF);
        }
    }
    const std::string type = "application/octet-stream";
    // With no chunking and no rate, the whole body goes out in one piece with a Content-Length.
    if (!behaviour.chunked && behaviour.bytesPerSecond == 0) {
        response.set_content(*bytes, type);
        return;
    }
    // Pieces of a tenth of a second each at the chosen rate, so progress moves smoothly.
    const std::size_t piece = behaviour.bytesPerSecond == 0
                                  ? 64 * 1024
                                  : std::max<std::size_t>(1024, behaviour.bytesPerSecond / 10);
    // For example, 50000 bytes per second gives 5000-byte pieces, one per 100 ms. Below 10240
    // bytes per second the 1024-byte floor makes each piece larger than a tenth of a second's
    // worth. Chunked sending without a rate uses 64 KiB pieces with no pause.
    const auto pause = behaviour.bytesPerSecond == 0 ? std::chrono::milliseconds(0)
                                                     : std::chrono::milliseconds(100);
    // Returning false ends the transfer. This happens when the service is stopping or when the
    // sink refuses a write.
    auto send = [bytes, piece, pause, &stopping](std::size_t offset, httplib::DataSink& sink) {
        if (stopping) {
            return false;
        }
        // Once the offset reaches the size, the sink is closed and the transfer ends normally.
        if (offset >= bytes->size()) {
            sink.done();
            return true;
        }
        const std::size_t length = std::min(piece, bytes->size() - offset);
        if (!sink.write(bytes->data() + offset, length)) {
            return false;
        }
        if (pause.count() > 0) {
            std::this_thread::sleep_for(pause);
        }
        return true;
    };
    if (behaviour.chunked) {
        response.set_chunked_content_provider(type, send);
    } else {
        // This provider ignores the length httplib asks for and sends pieces of its own size from
        // the given offset.
        response.set_content_provider(
            bytes->size(), type, [send](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                return send(offset, sink);
            });
    }
}

} // namespace lks::demo
