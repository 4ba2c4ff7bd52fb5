#pragma once
// A checked copy that cannot be put in place of its game file: the temporary file cannot be
// made or written, or the game file may not be replaced. That is the player's disk, not the
// copy's fault: no mirror is blamed or asked again, and a copy kept beside the game file stays
// there for the next run.

#include <stdexcept>
#include <string>

namespace lks {

class GameFileNotWritten : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "Could not write NAME: REASON", the one line the update writes for such a file.
inline std::string gameFileNotWrittenLine(const std::string& name, const std::string& reason) {
    return "Could not write " + name + ": " + reason;
}

} // namespace lks
