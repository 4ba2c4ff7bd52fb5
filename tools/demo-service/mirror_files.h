#pragma once
// Serving the mirror tree: files below a root directory, with the faults a mirror can show
// (corrupted bytes, no Content-Length) and an optional rate so that progress can be seen.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace httplib {
struct Response;
}

namespace lks::demo {

struct MirrorBehaviour {
    bool corrupt = false;           // one byte in the middle of every file is flipped
    bool chunked = false;           // sent without Content-Length
    std::size_t bytesPerSecond = 0; // 0: as fast as the connection goes
};

// The file below root named by a request's path remainder, or nothing when the name leaves
// the tree (".." components, absolute names, links out of it) or is no regular file.
std::optional<std::filesystem::path> resolveMirrorPath(const std::filesystem::path& root,
                                                       std::string_view relative);

// Fills the response with the file's bytes as the behaviour says. "stopping" ends a slow
// transfer early when the service shuts down.
void serveMirrorFile(const std::filesystem::path& file, const MirrorBehaviour& behaviour,
                     const std::atomic<bool>& stopping, httplib::Response& response);

} // namespace lks::demo
