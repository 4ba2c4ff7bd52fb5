/*
 * Carries out the path checks made before anything is written. placementProblems compares where
 * the trees, the publish directory and the manifest really lie. nameProblems tries each name in
 * the manifest's JSON form. clashProblems compares the planned outputs with one another and with
 * what already exists on disk. The three only read the filesystem and return each problem as a
 * message; they do not throw for a problem they find.
 */
#include "publishlayout.h"

#include <algorithm>
#include <map>
#include <set>

#include "codec/json.h"

namespace lks::release {
namespace {

namespace fs = std::filesystem;

// The real place a path names, symbolic links resolved as far as the path exists.
fs::path resolved(const fs::path& path) {
    std::error_code ignored;
    // weakly_canonical resolves links for the part of the path that exists and normalises the
    // rest; on error it gives an empty path, and the lexical form is used instead.
    fs::path result = fs::weakly_canonical(fs::absolute(path), ignored);
    if (result.empty()) {
        result = fs::absolute(path).lexically_normal();
    }
    // A trailing separator leaves no filename; "/pub/" becomes "/pub", so no empty last component
    // upsets isWithin.
    return result.has_filename() ? result : result.parent_path();
}

bool isWithin(const fs::path& inner, const fs::path& outer) {
    // Compares whole components, so /data/rel2 is not within /data/rel; a path equal to outer
    // counts as within.
    const auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end();
}

std::string quoted(const fs::path& path) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "'" + string.
    std::string text = "'";
    text += path.string();
    text += '\'';
    return text;
}

// A name as it can be shown even when it is not text: other bytes as \xNN.
std::string printable(const std::string& name) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) {
            text += c;
        } else {
            // A byte 0xff becomes the four characters \xff; a backslash that is already in the
            // name stays as it is.
            text += std::string("\\x") + hex[byte >> 4] + hex[byte & 0x0f];
        }
    }
    return text;
}

} // namespace

std::vector<std::string> placementProblems(const std::vector<fs::path>& trees,
                                           const fs::path& publishDir, const fs::path& manifest) {
    std::vector<std::string> problems;
    const fs::path publish = resolved(publishDir);
    const fs::path manifestPlace = resolved(manifest);
    for (const fs::path& tree : trees) {
        const fs::path place = resolved(tree);
        // When the tree and the publish directory are one place, this first branch reports it, as
        // the publish directory inside the tree.
        if (isWithin(publish, place)) {
            problems.push_back("the publish directory " + quoted(publishDir) +
                               " lies inside the release tree " + quoted(tree) +
                               ", and release trees are only read");
        } else if (isWithin(place, publish)) {
            problems.push_back("the release tree " + quoted(tree) +
                               " lies inside the publish directory " + quoted(publishDir));
        }
        // Checked apart from the publish directory: a manifest inside the publish directory is not
        // a problem here.
        if (isWithin(manifestPlace, place)) {
            problems.push_back("the manifest " + quoted(manifest) +
                               " would be written inside the release tree " + quoted(tree) +
                               ", and release trees are only read");
        }
    }
    return problems;
}

std::vector<std::string> nameProblems(const std::vector<std::string>& names) {
    std::vector<std::string> problems;
    for (const std::string& name : names) {
        try {
            // A name is reported only when dumping it as Json throws; the dumped text itself is
            // discarded.
            static_cast<void>(Json(name).dump());
        } catch (const Json::exception&) {
            problems.push_back("the file name '" + printable(name) +
                               "' is not UTF-8 text, which the manifest cannot hold");
        }
    }
    return problems;
}

std::vector<std::string> clashProblems(const std::vector<PlannedOutput>& outputs) {
    std::vector<std::string> problems;
    // Keys are normalised, so "a/./b" and "a/b" are one output; the first to arrive is kept, and
    // later ones are reported against it.
    std::map<fs::path, const PlannedOutput*> byPath;
    for (const PlannedOutput& output : outputs) {
        const auto [at, added] = byPath.emplace(output.path.lexically_normal(), &output);
        if (!added) {
            problems.push_back(quoted(output.path) + " would be both " + at->second->what +
                               " and " + output.what);
        }
    }
    std::set<fs::path> directoriesSeen;
    for (const auto& [path, output] : byPath) {
        // Another output where this one needs a directory.
        for (fs::path up = path.parent_path(); up.has_relative_path(); up = up.parent_path()) {
            if (const auto other = byPath.find(up); other != byPath.end()) {
                problems.push_back(quoted(up) + " would be " + other->second->what +
                                   " and also a directory holding " + output->what);
                break;
            }
        }
        // Something already there that is not what the output needs.
        std::error_code error;
        // The error is not checked: a path that cannot be stat-ed counts as absent. status follows
        // links, so a link to a regular file is accepted.
        const fs::file_status status = fs::status(path, error);
        if (fs::exists(status) && !fs::is_regular_file(status)) {
            problems.push_back(quoted(path) + " exists and is not a file, but " + output->what +
                               " goes there");
        }
        // Missing ancestors are fine because they can be created; the first one that exists
        // decides the case, and an ancestor seen as a directory before ends the walk without
        // another stat.
        for (fs::path up = path.parent_path(); up.has_relative_path(); up = up.parent_path()) {
            if (directoriesSeen.count(up)) {
                break;
            }
            const fs::file_status upStatus = fs::status(up, error);
            if (fs::is_directory(upStatus)) {
                directoriesSeen.insert(up);
                break;
            }
            if (fs::exists(upStatus)) {
                problems.push_back(quoted(up) + " is in the way of " + output->what +
                                   ": a directory is needed there");
                break;
            }
        }
    }
    return problems;
}

} // namespace lks::release
