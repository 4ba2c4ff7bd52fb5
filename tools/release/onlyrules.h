#pragma once
// The release tool's "only" rules: which platforms a file is installed on.

#include <optional>
#include <string>
#include <vector>

namespace lks::release {

struct OnlyRule {
    std::string pattern; // shell glob over the manifest name; "*" also crosses "/"
    std::vector<std::string> platforms;
};

// One rule per line: PATTERN PLATFORM [PLATFORM...]; "#" starts a comment. Throws
// std::runtime_error naming the line for an unknown platform or a rule without one.
std::vector<OnlyRule> parseOnlyRules(const std::string& text);
std::vector<OnlyRule> loadOnlyRules(const std::string& path);

// The platforms of the first rule that matches, or none (every platform).
std::optional<std::vector<std::string>> onlyFor(const std::vector<OnlyRule>& rules,
                                                const std::string& name);

} // namespace lks::release
