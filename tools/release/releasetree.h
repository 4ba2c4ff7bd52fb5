#pragma once
// Walking a release tree for the files the manifest lists.

#include <filesystem>
#include <string>
#include <vector>

namespace lks::release {

// True for a file the release tool itself wrote beside a game file on an earlier run: a
// compressed copy ("X.bz2" beside "X") or a patch ("X_abcde_to_01234.patch.bin").
bool isGeneratedName(const std::filesystem::path& root, const std::string& name);

// Every regular file under root, as manifest names ("/" between components), sorted, without
// generated files and without the paths listed in exclude.
std::vector<std::string> releaseFileNames(const std::filesystem::path& root,
                                          const std::vector<std::filesystem::path>& exclude);

} // namespace lks::release
