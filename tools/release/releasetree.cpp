/*
 * Lists the new release's regular files as names relative to the tree with "/" between parts,
 * sorted; these are the keys used everywhere else.
 */
#include "releasetree.h"

#include <algorithm>

namespace lks::release {

std::vector<std::string> releaseFileNames(const std::filesystem::path& root) {
    std::vector<std::string> names;
    // Directory links are not followed; is_regular_file follows links, so a link to a file is
    // listed.
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
        if (item.is_regular_file()) {
            names.push_back(item.path().lexically_relative(root).generic_string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace lks::release
