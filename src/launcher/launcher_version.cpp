// The comparison of launcher versions.

#include "launcher/launcher.h"

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace lks {
namespace {

// Every "." starts a new part and empty parts are kept: "1..2" gives "1", "", "2", and "" gives
// one empty part. The last part is taken when find returns npos, as substr then reads to the end.
std::vector<std::string> splitAtDots(const std::string& version) {
    std::vector<std::string> parts;
    std::string::size_type begin = 0;
    for (;;) {
        const auto dot = version.find('.', begin);
        parts.push_back(version.substr(begin, dot - begin));
        if (dot == std::string::npos) {
            return parts;
        }
        begin = dot + 1;
    }
}

std::int64_t wholeNumber(const std::string& part, const std::string& version) {
    std::int64_t value = 0;
    const char* first = part.data();
    const char* last = part.data() + part.size();
    // A leading '+' is stepped over because from_chars does not accept one; a part that is only
    // "+" is then empty and throws.
    if (first != last && *first == '+') {
        ++first;
    }
    const auto [end, error] = std::from_chars(first, last, value);
    // end != last rejects trailing text such as "4a", and a number too large for 64 bits fails
    // with an error code.
    if (first == last || error != std::errc() || end != last) {
        throw std::invalid_argument("Version " + version + " has a part that is not a whole " +
                                    "number: \"" + part + "\"");
    }
    return value;
}

} // namespace

bool versionCmp(const std::string& candidate, const std::string& running) {
    const std::vector<std::string> candidateParts = splitAtDots(candidate);
    const std::vector<std::string> runningParts = splitAtDots(running);
    // A version of another length is never offered: 1.6 is not newer than 1.5.4.
    if (candidateParts.size() != runningParts.size()) {
        return false;
    }
    for (std::size_t i = 0; i < candidateParts.size(); ++i) {
        const std::int64_t offered = wholeNumber(candidateParts[i], candidate);
        const std::int64_t current = wholeNumber(runningParts[i], running);
        // The first part that differs decides, with later parts left unparsed: "1.5.10" against
        // "1.5.9" gives 10 > 9, so true.
        if (offered != current) {
            return offered > current;
        }
    }
    // Equal versions are not newer.
    return false;
}

} // namespace lks
