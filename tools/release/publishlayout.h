#pragma once
// Checks, before anything is written, that a release can be published as planned: the release
// trees stay apart from everything the tool writes, every name fits in the manifest, and
// neither two outputs nor anything already in the publish directory claim one path as both a
// file and a directory. Each problem comes back as one line of text; none means go ahead.

#include <filesystem>
#include <string>
#include <vector>

namespace lks::release {

// One file the tool is going to write, and what it is, for the messages.
struct PlannedOutput {
    std::filesystem::path path;
    std::string what; // e.g. "the compressed copy of 'a'"
};

std::vector<std::string> placementProblems(const std::vector<std::filesystem::path>& trees,
                                           const std::filesystem::path& publishDir,
                                           const std::filesystem::path& manifest);

std::vector<std::string> nameProblems(const std::vector<std::string>& names);

std::vector<std::string> clashProblems(const std::vector<PlannedOutput>& outputs);

} // namespace lks::release
