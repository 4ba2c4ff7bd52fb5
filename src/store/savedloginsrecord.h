#pragma once
// The saved-account record: user names in order, the last selection and per name a play
// cookie or nothing. A value of its own, so that the `.users` file (store/storefile.h) and the
// process-wide operations (store/savedlogins.h) both build on it without using each other.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lks {

class SavedLogins {
public:
    static constexpr std::int64_t STRUCT_VERSION = 3;
    using Cookie = std::optional<std::string>;
    using Pairs = std::vector<std::pair<std::string, Cookie>>; // ordered, names unique

    SavedLogins() = default;
    // Version 3 or above: the pairs as given (a name given twice keeps its first place and its
    // last cookie). An older version is upgraded to 3 with the upgrade line: the names keep
    // their order, the cookies are dropped.
    SavedLogins(std::int64_t version_, std::int64_t selected_, Pairs pairs_);
    // An older layout given as a list of names, upgraded as above.
    static SavedLogins upgraded(std::int64_t oldVersion, std::int64_t oldSelected,
                                const std::vector<std::string>& names);

    bool contains(const std::string& name) const;
    Cookie get(const std::string& name) const;
    void set(const std::string& name, Cookie cookie);
    void remove(const std::string& name); // "delete"
    void select(const std::string& name);

    std::int64_t version = STRUCT_VERSION;
    std::int64_t selected = -1;
    Pairs pairs;

    std::vector<std::string> names() const;
    bool operator==(const SavedLogins&) const = default;
};

} // namespace lks
