#include <cstdlib>
#include <cwchar>

#include "platform/logfile.h"

namespace lks {

std::optional<std::filesystem::path> defaultLogFolder() {
    // Read as UTF-16: a user name outside the code page is common in this path.
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    if (local == nullptr || *local == L'\0') {
        return std::nullopt;
    }
    return std::filesystem::path(local) / L"Larkspire";
}

} // namespace lks
