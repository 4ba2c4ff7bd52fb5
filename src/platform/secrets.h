#pragma once
// The secrets the launcher has held since it started: passwords typed, saved and new play
// cookies, two-step codes and login tokens. Text that leaves the player's own screen (the log
// file, the diagnostics a player pastes in public) has every one of them taken out, so a slip
// anywhere in the output cannot carry one along.

#include <string>
#include <string_view>

namespace lks {

inline constexpr std::string_view kHiddenSecret = "[hidden]";

// Remembers the secret for the rest of the run; the empty text is no secret.
void keepOutOfReports(std::string_view secret);
// The text with every secret remembered so far replaced by kHiddenSecret.
std::string withSecretsHidden(std::string text);

} // namespace lks
