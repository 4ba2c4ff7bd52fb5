/*
 * Implements the saved-account record as an ordered vector of name and cookie pairs. Every lookup
 * is a linear search by name through the two local find helpers. The constructor normalizes its
 * input, so each name appears at most once, and `selected` is kept as a plain index into `pairs`.
 */
#include "store/savedloginsrecord.h"

#include <algorithm>

#include "platform/console.h"

namespace lks {
namespace {

// Two overloads, so mutating members get an iterator they can assign through or erase with, and
// const members get a read-only one from the same scan.
SavedLogins::Pairs::iterator find(SavedLogins::Pairs& pairs, const std::string& name) {
    return std::find_if(pairs.begin(), pairs.end(),
                        [&](const auto& entry) { return entry.first == name; });
}

SavedLogins::Pairs::const_iterator find(const SavedLogins::Pairs& pairs, const std::string& name) {
    return std::find_if(pairs.begin(), pairs.end(),
                        [&](const auto& entry) { return entry.first == name; });
}

} // namespace

SavedLogins::SavedLogins(std::int64_t version_, std::int64_t selected_, Pairs pairs_)
    : version(version_), selected(selected_) {
    // Only the version picks the path; `selected` is kept as given on both paths.
    if (version < STRUCT_VERSION) {
        writeLine("Upgrading credentials store from " + std::to_string(version) + " to " +
                  std::to_string(STRUCT_VERSION));
        version = STRUCT_VERSION;
        // The older layouts kept no cookies; only the names and their order survive.
        for (auto& entry : pairs_) {
            // On the upgrade path a repeated name keeps its first place. Every cookie becomes
            // null, so ("a","x"),("a","y") becomes ("a",null).
            if (!contains(entry.first)) {
                pairs.emplace_back(std::move(entry.first), std::nullopt);
            }
        }
        return;
    }
    // Going through `set` collapses duplicates. For example, ("a","x"),("b",null),("a","y") at
    // version 3 becomes ("a","y"),("b",null).
    for (auto& [name, cookie] : pairs_) {
        set(name, std::move(cookie));
    }
}

SavedLogins SavedLogins::upgraded(std::int64_t oldVersion, std::int64_t oldSelected,
                                  const std::vector<std::string>& names) {
    Pairs pairs;
    pairs.reserve(names.size());
    for (const auto& name : names) {
        pairs.emplace_back(name, std::nullopt);
    }
    return SavedLogins(oldVersion, oldSelected, std::move(pairs));
}

bool SavedLogins::contains(const std::string& name) const {
    return find(pairs, name) != pairs.end();
}

SavedLogins::Cookie SavedLogins::get(const std::string& name) const {
    const auto entry = find(pairs, name);
    return entry == pairs.end() ? std::nullopt : entry->second;
}

void SavedLogins::set(const std::string& name, Cookie cookie) {
    const auto entry = find(pairs, name);
    if (entry == pairs.end()) {
        pairs.emplace_back(name, std::move(cookie));
    } else {
        entry->second = std::move(cookie);
    }
}

void SavedLogins::remove(const std::string& name) {
    const auto entry = find(pairs, name);
    if (entry != pairs.end()) {
        pairs.erase(entry);
    }
}

void SavedLogins::select(const std::string& name) {
    const auto entry = find(pairs, name);
    if (entry != pairs.end()) {
        // The selection becomes the name's index in `pairs`; a name not present leaves the
        // selection as it was.
        selected = entry - pairs.begin();
    }
}

std::vector<std::string> SavedLogins::names() const {
    std::vector<std::string> result;
    result.reserve(pairs.size());
    for (const auto& entry : pairs) {
        result.push_back(entry.first);
    }
    return result;
}

} // namespace lks
