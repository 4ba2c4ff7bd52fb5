/*
 * Reads and writes the `.users` store file. Writing hand-encodes the record as JSON with rot13
 * cookies, xz-compresses it, writes it atomically with owner-only permissions, then clears
 * leftover temporary files. Reading reverses this: the whole file is read with a size limit,
 * decompressed and parsed, and one of several accepted JSON shapes is mapped to a `SavedLogins`.
 * Bad compression, bad JSON or an odd shape (the internal `OddShape`, caught in
 * `decodeSavedLogins`) all yield an empty record. Only a file that exists but cannot be opened or
 * read throws `StoreFileUnreadable`.
 */
#include "store/storefile.h"

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <system_error>

#include "codec/json.h"
#include "codec/utf8.h"
#include "codec/xz.h"
#include "platform/atomicfile.h"

namespace lks {
namespace {

// A store file holds a few names and cookies; anything far larger is not one of ours.
constexpr std::uintmax_t kMaxFileSize = 16u << 20;

// A value of a shape the launcher never writes; the reader treats it like a damaged file.
struct OddShape {};

void appendEscape(std::string& out, std::uint32_t unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += kHex[(unit >> shift) & 0xF];
    }
}

// The next code point of UTF-8 text; a malformed sequence reads as U+FFFD, one byte at a time,
// so that the writer never emits anything but valid JSON.
std::uint32_t nextCodePoint(std::string_view text, std::size_t& at) {
    if (const std::optional<std::uint32_t> cp = decodeUtf8(text, at)) {
        return *cp;
    }
    // Skipping exactly one byte guarantees progress, so the loop in appendJsonString always ends,
    // even on arbitrary bytes.
    ++at;
    return 0xFFFD;
}

void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t at = 0; at < text.size();) {
        const std::uint32_t cp = nextCodePoint(text, at);
        switch (cp) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            // Control characters and everything from U+007F up to U+FFFF are escaped, so the
            // encoded text is pure ASCII.
            if (cp < 0x20 || (cp >= 0x7F && cp <= 0xFFFF)) {
                appendEscape(out, cp);
            } else if (cp > 0xFFFF) {
                const std::uint32_t v = cp - 0x10000;
                appendEscape(out, 0xD800 + (v >> 10));
                appendEscape(out, 0xDC00 + (v & 0x3FF));
            } else {
                // Only printable ASCII, 0x20 to 0x7E, reaches this branch and is copied as is.
                out += static_cast<char>(cp);
            }
        }
    }
    out += '"';
}

std::int64_t wholeNumber(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // An unsigned value above the int64 maximum is rejected. Floating-point and non-numeric
        // values fall through to the throw below.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw OddShape{};
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    throw OddShape{};
}

SavedLogins::Cookie cookieValue(const Json& value, bool rot13Encoded) {
    if (value.is_null()) {
        return std::nullopt;
    }
    if (!value.is_string()) {
        throw OddShape{};
    }
    const auto& text = value.get_ref<const std::string&>();
    // Only the versioned three-element layout stores rot13 cookies; the bare object layout holds
    // them as plain text.
    return rot13Encoded ? rot13(text) : text;
}

SavedLogins::Pairs pairsOf(const Json& object, bool rot13Encoded) {
    SavedLogins::Pairs pairs;
    pairs.reserve(object.size());
    for (const auto& [name, value] : object.items()) {
        pairs.emplace_back(name, cookieValue(value, rot13Encoded));
    }
    return pairs;
}

std::vector<std::string> namesOf(const Json& value) {
    std::vector<std::string> names;
    if (value.is_object()) {
        for (const auto& [name, ignored] : value.items()) {
            names.push_back(name);
        }
        return names;
    }
    if (!value.is_array()) {
        throw OddShape{};
    }
    for (const auto& element : value) {
        if (!element.is_string()) {
            throw OddShape{};
        }
        names.push_back(element.get<std::string>());
    }
    return names;
}

SavedLogins recordFromJson(const Json& value) {
    const auto allStrings = [](const Json& array) {
        for (const auto& element : array) {
            if (!element.is_string()) {
                return false;
            }
        }
        return true;
    };
    // Three shapes are accepted. An array of strings, including an empty array, is a name list
    // whose repeats keep their first place. An object maps names to plain cookies with no
    // selection. A three-element array is [version, selected, names]. Anything else is `OddShape`.
    if (value.is_array() && allStrings(value)) {
        SavedLogins logins;
        for (const auto& element : value) {
            const auto& name = element.get_ref<const std::string&>();
            if (!logins.contains(name)) {
                logins.set(name, std::nullopt);
            }
        }
        return logins;
    }
    if (value.is_object()) {
        return SavedLogins(SavedLogins::STRUCT_VERSION, -1, pairsOf(value, false));
    }
    if (!value.is_array() || value.size() != 3) {
        throw OddShape{};
    }
    const std::int64_t version = wholeNumber(value[0]);
    const std::int64_t selected = wholeNumber(value[1]);
    const Json& names = value[2];
    // Older layouts may give the names as an object or as an array of strings; their cookies are
    // dropped by `upgraded`.
    if (version < SavedLogins::STRUCT_VERSION) {
        return SavedLogins::upgraded(version, selected, namesOf(names));
    }
    if (!names.is_object()) {
        throw OddShape{};
    }
    return SavedLogins(version, selected, pairsOf(names, true));
}

// The message names the file and the reason; the callers rely on the throw, since the function
// never returns.
[[noreturn]] void throwUnreadable(const std::filesystem::path& path, const std::string& why) {
    throw StoreFileUnreadable(path.string() + " cannot be read (" + why + ")");
}

// Reads from one open file to its end, so that a file replaced by another writer meanwhile is
// read whole in either its old or its new version. Nothing when the file does not exist.
std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    // `errno` is cleared first so a stale value is not reported. If the open failed without
    // setting it, the EIO message stands in.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int openError = errno;
        std::error_code statusError;
        const auto status = std::filesystem::status(path, statusError);
        // Only a missing file counts as absent. Any other open failure, such as denied permission,
        // throws, so the caller can refuse to write over a file it could not read.
        if (status.type() == std::filesystem::file_type::not_found) {
            return std::nullopt;
        }
        throwUnreadable(path, std::generic_category().message(openError != 0 ? openError : EIO));
    }
    std::string bytes;
    char chunk[16 * 1024];
    // The final partial chunk makes `read` fail but leaves `gcount` above zero, so the tail is
    // still appended; the loop ends once nothing more is read.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
        // The check runs after each chunk, so at most one 16 KiB chunk past the 16 MiB limit is
        // held before the throw.
        if (bytes.size() > kMaxFileSize) {
            throwUnreadable(path, "larger than " + std::to_string(kMaxFileSize >> 20) + " MiB");
        }
    }
    // `bad` marks a real I/O error, as opposed to the expected end-of-file state after the loop.
    if (in.bad()) {
        throwUnreadable(path, "read error");
    }
    return bytes;
}

} // namespace

// Only ASCII letters rotate, and applying it twice restores the input: "Ab1" becomes "No1" and
// back.
std::string rot13(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>('a' + (c - 'a' + 13) % 26);
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>('A' + (c - 'A' + 13) % 26);
        }
    }
    return out;
}

// For example, version 3, selection 0 and ("a","x") encode as `[3, 0, {"a": "k"}]`, since rot13
// maps x to k; a null cookie is written as `null`.
std::string encodeSavedLogins(const SavedLogins& logins) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "[" + string.
    std::string out = "[";
    out += std::to_string(logins.version);
    out += ", ";
    out += std::to_string(logins.selected);
    out += ", {";
    bool first = true;
    for (const auto& [name, cookie] : logins.pairs) {
        if (!first) {
            out += ", ";
        }
        first = false;
        appendJsonString(out, name);
        out += ": ";
        if (cookie) {
            appendJsonString(out, rot13(*cookie));
        } else {
            out += "null";
        }
    }
    out += "}]";
    return out;
}

// A parse failure and an unexpected shape both read as an empty record, the same result as a
// missing file.
SavedLogins decodeSavedLogins(std::string_view bytes) {
    const Result<Json> value = tryParseJson(bytes);
    if (!value) {
        return SavedLogins();
    }
    try {
        return recordFromJson(*value);
    } catch (const OddShape&) {
        return SavedLogins();
    }
}

SavedLogins readStoreFile(const std::filesystem::path& path) {
    const std::optional<std::string> bytes = readWholeFile(path);
    if (!bytes) {
        return SavedLogins();
    }
    std::string text;
    try {
        text = decompressLzma(*bytes);
    } catch (const XzError&) {
        return SavedLogins();
    }
    return decodeSavedLogins(text);
}

void writeStoreFile(const std::filesystem::path& path, const SavedLogins& logins) {
    // The file can hold play cookies: owner only.
    writeFileAtomically(
        path, xzCompress(encodeSavedLogins(logins)),
        {std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, true});
    // A writer killed mid-save leaves its temporary file behind, beside the file it wrote.
    const std::filesystem::path written = resolveFileLinks(path);
    // The cleanup searches the folder of the resolved path, keyed by its file name.
    removeLeftoverTemporaryFiles(written.parent_path(), written.filename().string());
}

} // namespace lks
