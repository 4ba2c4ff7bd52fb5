#pragma once
// Names the calling thread where debuggers, crash dumps and `top -H` show it.

#include <string>

namespace lks {

// `name` everywhere the system allows it; `shortName` where names are limited to 15 bytes
// (Linux), so that a long name is not refused there. Failures are ignored: a name is a help,
// never a condition for running.
void nameThisThread(const std::string& name, const std::string& shortName);
inline void nameThisThread(const std::string& name) {
    nameThisThread(name, name.substr(0, 15));
}

} // namespace lks
