#pragma once
// The operating system's credential store, addressed by service and account name.
// One implementation per OS (libsecret on Linux, Keychain on macOS, Credential Manager on
// Windows), chosen at build time.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace lks {

// Any failure of the credential store (locked keyring, time-out, refused access).
class CredentialStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The system has no credential store at all (no session bus, no Secret Service).
class NoCredentialStoreError : public CredentialStoreError {
public:
    using CredentialStoreError::CredentialStoreError;
};

namespace credentials {

// The name of the facility, for the start-up line ("libsecret", "Keychain", ...).
std::string facilityName();

// The secret, or nothing when there is no such entry. Throws CredentialStoreError.
std::optional<std::string> read(const std::string& service, const std::string& account);
// Creates or replaces the entry. Throws CredentialStoreError.
void store(const std::string& service, const std::string& account, const std::string& secret);
// Removes the entry; throws CredentialStoreError when it cannot (also when it is missing).
void remove(const std::string& service, const std::string& account);

// How long one call may wait for the credential store to answer before it fails with
// CredentialStoreError; 5 seconds unless changed. A service that never answers is not taken
// for a missing one.
void setCallTimeout(std::chrono::milliseconds limit);
// How long an unlock may wait for the player to answer the keyring's password prompt before
// it fails with CredentialStoreError; 10 minutes unless changed.
void setPromptTimeout(std::chrono::milliseconds limit);

} // namespace credentials
} // namespace lks
