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

// How long an operation may wait before it fails with CredentialStoreError: `call` for the
// store to answer one call (a service that never answers is not taken for a missing one),
// `prompt` for the player to answer a keyring's password prompt. Stores that never wait
// (Keychain, Credential Manager) need neither.
struct Limits {
    std::chrono::milliseconds call;
    std::chrono::milliseconds prompt;
};

// The secret, or nothing when there is no such entry. Throws CredentialStoreError.
std::optional<std::string> read(const std::string& service, const std::string& account,
                                const Limits& limits);
// Creates or replaces the entry. Throws CredentialStoreError.
void store(const std::string& service, const std::string& account, const std::string& secret,
           const Limits& limits);
// Removes the entry; throws CredentialStoreError when it cannot (also when it is missing).
void remove(const std::string& service, const std::string& account, const Limits& limits);

} // namespace credentials
} // namespace lks
