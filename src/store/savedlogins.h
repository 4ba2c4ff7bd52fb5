#pragma once
// The saved-account store: user names in order, the last selection, and per name a play
// cookie kept in the credential store or, without one, in the `.users` file.
// The five operations are process-wide; any thread may call them. They wait for the
// credential store and the file, which may take as long as a keyring's password prompt: the
// window thread calls them off its own thread.

#include <optional>
#include <string>

#include "store/savedloginsrecord.h"

namespace lks {

SavedLogins get_saved_logins();
std::optional<std::string> get_cookie_for_login(const std::string& name);
bool save_login(const std::string& name, const std::string& cookie);
bool remove_login(const std::string& name);
void select_login(const std::string& name);

// Writes the start-up line naming the credential-store facility, once per process.
void announceCredentialStore();

// True while cookies go to the credential store; false once a listing found none.
bool usingCredentialStore();
// Back to the state of a fresh process: no store in memory, credential-store mode. For tests.
void resetSavedLoginsState();

} // namespace lks
