#include "releasetree.h"

#include <algorithm>
#include <system_error>

#include "platform/atomicfile.h"

namespace lks::release {
namespace {

bool isHexPrefix(std::string_view text) {
    return text.size() == 5 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

bool isGeneratedName(const std::filesystem::path& root, const std::string& name) {
    std::error_code ignored;
    if (endsWith(name, ".bz2") &&
        std::filesystem::is_regular_file(root / name.substr(0, name.size() - 4), ignored)) {
        return true;
    }
    // base + "_" + 5 hex + "_to_" + 5 hex + ".patch.bin"
    constexpr std::string_view kPatchSuffix = ".patch.bin";
    constexpr std::size_t kTail = 1 + 5 + 4 + 5 + kPatchSuffix.size();
    if (endsWith(name, kPatchSuffix) && name.size() > kTail) {
        const std::string_view tail = std::string_view(name).substr(name.size() - kTail);
        return tail[0] == '_' && isHexPrefix(tail.substr(1, 5)) && tail.substr(6, 4) == "_to_" &&
               isHexPrefix(tail.substr(10, 5));
    }
    return isAtomicFileTemporaryName(std::filesystem::path(name).filename().string());
}

std::vector<std::string> releaseFileNames(const std::filesystem::path& root,
                                          const std::vector<std::filesystem::path>& exclude) {
    std::vector<std::filesystem::path> excluded;
    for (const auto& path : exclude) {
        std::error_code ignored;
        excluded.push_back(std::filesystem::weakly_canonical(path, ignored));
    }
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
        if (!item.is_regular_file()) {
            continue;
        }
        std::error_code ignored;
        const auto canonical = std::filesystem::weakly_canonical(item.path(), ignored);
        if (std::find(excluded.begin(), excluded.end(), canonical) != excluded.end()) {
            continue;
        }
        const std::string name = item.path().lexically_relative(root).generic_string();
        if (!isGeneratedName(root, name)) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace lks::release
