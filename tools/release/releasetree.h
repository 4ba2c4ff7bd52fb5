#pragma once
// Walking a release tree for the files the manifest lists.

#include <filesystem>
#include <string>
#include <vector>

namespace lks::release {

// Every regular file under root, as manifest names ("/" between components), sorted. Every
// one is a game file: the tool never writes into a release tree, so nothing in it is its own.
std::vector<std::string> releaseFileNames(const std::filesystem::path& root);

} // namespace lks::release
