/*
 * Builds texts for the player: one message that names the installed status page, and two template
 * fillers that each work in a single pass.
 */
#include "config/localizer.h"

#include "config/settings.h"

namespace lks::text {

// Calls settings(), so on first use this computes the settings if none were installed.
std::string GUI_UpdateCheckFailed() {
    return "Uh oh! The update check failed. Check " + settings().statusPageUrl +
           " for more information.";
}

std::string fill(std::string_view templ, const std::vector<std::string>& values) {
    std::string out;
    out.reserve(templ.size() + 32);
    std::size_t next = 0;
    for (std::size_t i = 0; i < templ.size(); ++i) {
        const char c = templ[i];
        if (c != '%' || i + 1 >= templ.size()) {
            out.push_back(c);
            continue;
        }
        const char conversion = templ[i + 1];
        if (conversion == '%') {
            out.push_back('%');
            ++i;
        } else if ((conversion == 's' || conversion == 'd') && next < values.size()) {
            out += values[next++];
            ++i;
        } else {
            // An unknown conversion such as "%x", or a placeholder with no value left, keeps the
            // '%'; the next iteration then copies the letter.
            out.push_back(c);
        }
    }
    return out;
}

std::string fillNamed(std::string_view templ, const std::map<std::string, std::string>& values) {
    std::string out;
    out.reserve(templ.size() + 32);
    for (std::size_t i = 0; i < templ.size(); ++i) {
        // With {"response", "404"}, ERR_Non200Resp becomes "Non-OK (404) response received when
        // authenticating.". The key runs to the first ")s"; an unknown key or a missing ")s"
        // leaves the text as written.
        if (templ[i] == '%' && i + 1 < templ.size() && templ[i + 1] == '(') {
            const std::size_t close = templ.find(")s", i + 2);
            if (close != std::string_view::npos) {
                const std::string key(templ.substr(i + 2, close - i - 2));
                if (auto found = values.find(key); found != values.end()) {
                    out += found->second;
                    i = close + 1;
                    continue;
                }
            }
        }
        out.push_back(templ[i]);
    }
    return out;
}

} // namespace lks::text
