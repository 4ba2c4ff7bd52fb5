#pragma once
// Lines on a Windows console. A console shows bytes in its own code page (437 or 850 on most
// machines), so UTF-8 written as bytes shows as "GrÃ¼ÃŸe"; as UTF-16 it shows as written,
// whatever the code page, and the player's console keeps its code page. Windows only.

#include <string_view>

namespace lks::windows {

// Writes the line and a line end to the console when standard output is one; false, with
// nothing written, when it is not (a pipe or a file, which get the UTF-8 bytes).
bool writeConsoleLine(std::string_view line);

} // namespace lks::windows
