#pragma once
// The command line of a child on Windows. A process gets one string, which its runtime splits
// into arguments by its own rules (those of CommandLineToArgvW); each argument is quoted so
// that the split gives back exactly what was given. Windows only.

#include <string>
#include <vector>

namespace lks::windows {

// One argument after the program's name, quoted where it needs it.
std::wstring quoteArgument(const std::wstring& argument);

// The program's name first (quoted as a whole where it holds a space: its name is read up to
// the next quote, without escapes), then every argument.
std::wstring commandLine(const std::string& program, const std::vector<std::string>& arguments);

} // namespace lks::windows
