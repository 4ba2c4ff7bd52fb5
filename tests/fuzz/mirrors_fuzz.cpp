// libFuzzer target for the mirror-list reader: a source's body as it arrives, then the list's
// entries as mirror base URLs and the per-file list every update builds from them. A body is
// either no answer, or a JSON array whose entries become exactly the base URLs, in order,
// unless one is not an ASCII string, which fails the whole list. Every per-file entry is the
// base URL itself, with a final "/" added to a non-empty one that lacks it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "patcher/ManagedFile.h"
#include "patcher/Patcher.h"

namespace {

bool isAsciiString(const lks::Json& entry) {
    if (!entry.is_string()) {
        return false;
    }
    for (const char c : entry.get_ref<const std::string&>()) {
        if (static_cast<unsigned char>(c) > 0x7f) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const lks::Result<lks::Json> list = lks::readMirrorList(body);
    if (!list) {
        return 0;
    }
    if (!list->is_array()) {
        std::abort();
    }
    bool allAscii = true;
    for (const lks::Json& entry : *list) {
        allAscii = allAscii && isAsciiString(entry);
    }
    std::vector<std::string> mirrors;
    try {
        mirrors = lks::mirrorUrls(*list);
    } catch (const std::runtime_error&) {
        if (allAscii) {
            std::abort();
        }
        return 0;
    }
    if (!allAscii || mirrors.size() != list->size()) {
        std::abort();
    }
    const std::vector<std::string> perFile = lks::perFileMirrorList(mirrors);
    if (perFile.size() != mirrors.size()) {
        std::abort();
    }
    for (std::size_t i = 0; i < mirrors.size(); ++i) {
        const std::string& base = mirrors[i];
        if (base != (*list)[i].get_ref<const std::string&>()) {
            std::abort();
        }
        const std::string expected = base.empty() || base.back() == '/' ? base : base + "/";
        if (perFile[i] != expected) {
            std::abort();
        }
    }
    return 0;
}
