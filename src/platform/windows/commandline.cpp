#include "platform/windows/commandline.h"

#include "platform/windows/utf16.h"

namespace lks::windows {

std::wstring quoteArgument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring quoted = L"\"";
    for (auto at = argument.begin();; ++at) {
        std::size_t backslashes = 0;
        while (at != argument.end() && *at == L'\\') {
            ++at;
            ++backslashes;
        }
        if (at == argument.end()) {
            // Backslashes before the closing quote are doubled, or they would escape it.
            quoted.append(backslashes * 2, L'\\');
            break;
        }
        if (*at == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            quoted.append(backslashes, L'\\');
        }
        quoted.push_back(*at);
    }
    quoted.push_back(L'"');
    return quoted;
}

std::wstring commandLine(const std::string& program, const std::vector<std::string>& arguments) {
    std::wstring line = widen(program);
    // Unquoted, "C:\Program Files\Game\LKSEngine64.exe" would be searched as "C:\Program.exe"
    // first. A Windows file name holds no quote, so the name needs no escapes.
    if (line.empty() || line.find_first_of(L" \t") != std::wstring::npos) {
        line = L"\"" + line + L"\"";
    }
    for (const std::string& argument : arguments) {
        line += L' ';
        line += quoteArgument(widen(argument));
    }
    return line;
}

} // namespace lks::windows
