// libFuzzer target for the patch-manifest reader: the body as it arrives, then every entry as
// the patch run reads it (platform selection, the name's safety, the managed file's members,
// the patch descriptor for a local hash). Properties: the parsed manifest reads back as itself
// from its own JSON text; a name the run accepts stays inside the installation directory; a
// missing or empty "dl" means the name; "only" absent selects every platform; the descriptor
// found for a hash is that member of "patches", unless it is empty or null.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"
#include "patcher/ManagedFile.h"
#include "patcher/Patcher.h"

namespace {

constexpr std::array<const char*, 4> kPlatforms = {"linux2", "win32", "darwin", "win64"};

std::optional<std::string> stringMember(const lks::Json& entry, const char* name) {
    const auto found = entry.find(name);
    if (found == entry.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

// The name joined to a base directory stays below it, by the path rules of this system.
bool staysInside(const std::string& name) {
    const std::filesystem::path base("/game");
    const std::filesystem::path joined = (base / name).lexically_normal();
    const std::filesystem::path relative = joined.lexically_relative(base);
    return !relative.empty() && *relative.begin() != "..";
}

void checkEntry(const std::string& name, const lks::Json& entry) {
    for (const char* platform : kPlatforms) {
        const bool selected = lks::isSelectedOnPlatform(entry, platform);
        const auto only = entry.find("only");
        if ((only == entry.end() || only->is_null()) && !selected) {
            std::abort();
        }
    }
    if (lks::isSafeManifestName(name) && !staysInside(name)) {
        std::abort();
    }
    const std::optional<std::string> dl = stringMember(entry, "dl");
    lks::ManagedFile file(name, std::nullopt, stringMember(entry, "hash"),
                          stringMember(entry, "compHash"), dl);
    if (file.dl != (dl && !dl->empty() ? *dl : name) || !file.loc.empty()) {
        std::abort();
    }
    (void)lks::http::encodeUrlPath(file.dl);

    const auto patches = entry.find("patches");
    if (patches == entry.end()) {
        return;
    }
    const lks::Json* table = &*patches;
    if (!table->is_object()) {
        if (file.getPatch(table, "0000000000000000000000000000000000000000")) {
            std::abort();
        }
        return;
    }
    for (const auto& [hash, descriptor] : table->items()) {
        const std::optional<lks::Json> found = file.getPatch(table, hash);
        const bool empty =
            descriptor.is_null() ||
            ((descriptor.is_object() || descriptor.is_array()) && descriptor.empty());
        if (found.has_value() == empty || (found && *found != descriptor)) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    lks::Json manifest;
    try {
        manifest = lks::parseJson(body);
    } catch (const lks::JsonError&) {
        return 0;
    }
    if (lks::parseJson(manifest.dump()) != manifest) {
        std::abort();
    }
    if (!manifest.is_object()) {
        return 0;
    }
    for (const auto& [name, entry] : manifest.items()) {
        // The run stops at an entry that is not an object, before it touches any file.
        if (!entry.is_object()) {
            return 0;
        }
        checkEntry(name, entry);
    }
    return 0;
}
