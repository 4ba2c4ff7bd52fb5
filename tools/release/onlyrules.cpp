/*
 * Reads the platform rule file into an ordered list of pattern and platform rules, and looks a
 * manifest name up against them with fnmatch. parseOnlyRules checks every rule as it goes, while
 * loadOnlyRules only reads the file and hands its text over. onlyFor takes the first match in file
 * order, so an earlier line wins over a later, broader one.
 */
#include "onlyrules.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fnmatch.h>

namespace lks::release {
namespace {

bool isPlatform(const std::string& word) {
    return word == "win32" || word == "win64" || word == "darwin" || word == "linux2";
}

} // namespace

std::vector<OnlyRule> parseOnlyRules(const std::string& text) {
    std::vector<OnlyRule> rules;
    std::istringstream lines(text);
    std::string line;
    // Numbering starts at 1 and counts blank and comment lines too, so an error names the line as
    // it stands in the file.
    for (int number = 1; std::getline(lines, line); ++number) {
        // Everything from the first '#' on is dropped, so a pattern cannot itself contain '#'.
        if (const auto hash = line.find('#'); hash != std::string::npos) {
            line.erase(hash);
        }
        std::istringstream words(line);
        OnlyRule rule;
        // A line left empty or blank once the comment is gone is skipped rather than reported.
        if (!(words >> rule.pattern)) {
            continue;
        }
        for (std::string word; words >> word;) {
            if (!isPlatform(word)) {
                throw std::runtime_error("line " + std::to_string(number) + ": '" + word +
                                         "' is not one of win32, win64, darwin, linux2");
            }
            rule.platforms.push_back(word);
        }
        if (rule.platforms.empty()) {
            throw std::runtime_error("line " + std::to_string(number) + ": the rule for '" +
                                     rule.pattern + "' names no platform");
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

std::vector<OnlyRule> loadOnlyRules(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream text;
    text << file.rdbuf();
    return parseOnlyRules(text.str());
}

std::optional<std::vector<std::string>> onlyFor(const std::vector<OnlyRule>& rules,
                                                const std::string& name) {
    for (const OnlyRule& rule : rules) {
        // Flags 0 leave "*" and "?" free to match "/" and a leading ".", so "*.dll" also matches
        // "bin/x.dll".
        if (fnmatch(rule.pattern.c_str(), name.c_str(), 0) == 0) {
            return rule.platforms;
        }
    }
    return std::nullopt;
}

} // namespace lks::release
