// The credential store on Windows: the Credential Manager, one generic credential per
// account, named "<service>/<account>".
#include "platform/credentials.h"

#include <windows.h>
#include <wincred.h>

#include "platform/windows/utf16.h"

#ifdef _MSC_VER
#pragma comment(lib, "advapi32.lib")
#endif

namespace lks {
namespace credentials {
namespace {

// The same service and account always give the same name, so read, store and remove meet on one
// entry: service "S" and account "a" give "S/a".
std::wstring targetName(const std::string& service, const std::string& account) {
    return widen(service + "/" + account);
}

// The system allocates the message buffer, which LocalFree releases. Where it has no text, the
// error number stands in. Trailing line ends and spaces are trimmed so the text fits inside a
// sentence.
std::string describe(DWORD error) {
    char* buffer = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
    std::string text =
        length ? std::string(buffer, length) : "Credential Manager error " + std::to_string(error);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

[[noreturn]] void fail(DWORD error) {
    // Without a logon session (a service account, some sandboxes) there is no credential
    // store at all.
    if (error == ERROR_NO_SUCH_LOGON_SESSION) {
        throw NoCredentialStoreError(describe(error));
    }
    throw CredentialStoreError(describe(error));
}

} // namespace

std::string facilityName() {
    return "Windows Credential Manager";
}

// The Credential Manager never prompts; its calls return at once, so the limits go unused.
std::optional<std::string> read(const std::string& service, const std::string& account,
                                const Limits&) {
    const std::wstring target = targetName(service, account);
    PCREDENTIALW credential = nullptr;
    // ERROR_NOT_FOUND means nothing is stored for this account. That is answered as no value
    // rather than a failure, and every other error throws.
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
        const DWORD error = GetLastError();
        if (error == ERROR_NOT_FOUND) {
            return std::nullopt;
        }
        fail(error);
    }
    // The blob is copied byte for byte, with no text conversion, so a secret stored here reads
    // back as the same bytes. The system's copy is freed afterwards.
    std::string secret(reinterpret_cast<const char*>(credential->CredentialBlob),
                       credential->CredentialBlobSize);
    CredFree(credential);
    return secret;
}

void store(const std::string& service, const std::string& account, const std::string& secret,
           const Limits&) {
    std::wstring target = targetName(service, account);
    std::wstring user = widen(account);
    CREDENTIALW credential = {};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user.data();
    credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
    // The blob points into `secret` without a copy, so `secret`, `target` and `user` must outlive
    // the CredWriteW call.
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
    // The entry stays for later logon sessions of this user on this machine.
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (!CredWriteW(&credential, 0)) {
        fail(GetLastError());
    }
}

void remove(const std::string& service, const std::string& account, const Limits&) {
    const std::wstring target = targetName(service, account);
    if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
        const DWORD error = GetLastError();
        // Unlike read, a missing entry is a failure here: removing an account with nothing stored
        // throws CredentialStoreError.
        if (error == ERROR_NOT_FOUND) {
            throw CredentialStoreError("No credential-store entry for this account");
        }
        fail(error);
    }
}

} // namespace credentials
} // namespace lks
