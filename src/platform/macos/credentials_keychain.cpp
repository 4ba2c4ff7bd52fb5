// The credential store on macOS: the user's keychain, one generic password per account
// (service name and account name as the item's service and account).
#include "platform/credentials.h"

#include <memory>
#include <type_traits>

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

namespace lks {
namespace credentials {
namespace {

struct Releaser {
    // CFRelease must not be given null, and Create and Copy calls return null on failure, so this
    // check lets a CFPtr hold a failed result safely.
    void operator()(CFTypeRef object) const {
        if (object) {
            CFRelease(object);
        }
    }
};
// Removing the pointer from the Ref type makes the unique_ptr store the Ref itself; the pointer
// takes over the single reference that a Create or Copy call hands back.
template <typename Ref> using CFPtr = std::unique_ptr<std::remove_pointer_t<Ref>, Releaser>;

CFPtr<CFStringRef> cfString(const std::string& text) {
    return CFPtr<CFStringRef>(
        CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
}

CFPtr<CFDataRef> cfData(const std::string& bytes) {
    return CFPtr<CFDataRef>(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()),
                                         static_cast<CFIndex>(bytes.size())));
}

std::string describe(OSStatus status) {
    // The message string may be missing; if it is, or if it does not fit the 512-byte buffer as
    // UTF-8, the text falls back to "Keychain error " followed by the status number.
    CFPtr<CFStringRef> message(SecCopyErrorMessageString(status, nullptr));
    if (message) {
        char buffer[512];
        if (CFStringGetCString(message.get(), buffer, sizeof buffer, kCFStringEncodingUTF8)) {
            return buffer;
        }
    }
    return "Keychain error " + std::to_string(status);
}

[[noreturn]] void fail(OSStatus status) {
    // Only these two statuses mean there is no keychain at all; any other status is a failure of a
    // keychain that exists, and callers can tell the two apart by the exception type.
    if (status == errSecNoSuchKeychain || status == errSecNotAvailable) {
        throw NoCredentialStoreError(describe(status));
    }
    throw CredentialStoreError(describe(status));
}

// The item's identity. Searches never show a dialog: an unattended prompt would block the
// window or the launcher thread; a keychain that needs one fails instead.
CFPtr<CFMutableDictionaryRef> itemQuery(const std::string& service, const std::string& account,
                                        bool forSearch) {
    // The CFType callbacks make the dictionary retain its keys and values, so the temporary
    // strings from cfString can be released at the end of each statement while the dictionary
    // keeps its own references.
    CFPtr<CFMutableDictionaryRef> query(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(query.get(), kSecClass, kSecClassGenericPassword);
    CFDictionarySetValue(query.get(), kSecAttrService, cfString(service).get());
    CFDictionarySetValue(query.get(), kSecAttrAccount, cfString(account).get());
    if (forSearch) {
        // Added only for searches, because the query that SecItemAdd receives must describe the
        // item itself.
        CFDictionarySetValue(query.get(), kSecUseAuthenticationUI, kSecUseAuthenticationUIFail);
    }
    return query;
}

} // namespace

std::string facilityName() {
    return "Keychain";
}

// Keychain calls made here never wait for a dialog; they return at once, so the limits go
// unused.
std::optional<std::string> read(const std::string& service, const std::string& account,
                                const Limits&) {
    auto query = itemQuery(service, account, true);
    CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
    CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
    CFTypeRef result = nullptr;
    const OSStatus status = SecItemCopyMatching(query.get(), &result);
    // Ownership is taken before the status is checked, so whatever the call returned is released
    // on every path.
    CFPtr<CFTypeRef> owned(result);
    // A missing item is an ordinary absence and yields none; every other failure throws.
    if (status == errSecItemNotFound) {
        return std::nullopt;
    }
    if (status != errSecSuccess) {
        fail(status);
    }
    // kSecReturnData with kSecMatchLimitOne makes the result a single CFData holding the secret's
    // bytes.
    const auto data = static_cast<CFDataRef>(result);
    return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                       static_cast<std::size_t>(CFDataGetLength(data)));
}

void store(const std::string& service, const std::string& account, const std::string& secret,
           const Limits&) {
    const auto value = cfData(secret);
    CFPtr<CFMutableDictionaryRef> changes(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(changes.get(), kSecValueData, value.get());
    // Updating first and adding only when nothing matches means a second store replaces the secret
    // instead of failing on an existing item.
    OSStatus status = SecItemUpdate(itemQuery(service, account, true).get(), changes.get());
    if (status == errSecItemNotFound) {
        auto item = itemQuery(service, account, false);
        CFDictionarySetValue(item.get(), kSecValueData, value.get());
        status = SecItemAdd(item.get(), nullptr);
    }
    if (status != errSecSuccess) {
        fail(status);
    }
}

void remove(const std::string& service, const std::string& account, const Limits&) {
    // SecItemDelete removes every matching item. Unlike read, a missing entry is reported as an
    // error here rather than returned as nothing.
    const OSStatus status = SecItemDelete(itemQuery(service, account, true).get());
    if (status == errSecItemNotFound) {
        throw CredentialStoreError("No credential-store entry for this account");
    }
    if (status != errSecSuccess) {
        fail(status);
    }
}

} // namespace credentials
} // namespace lks
