#pragma once
// The `.users` file: xz-compressed JSON text of a SavedLogins record, cookies rot13-encoded.

#include "store/savedlogins.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace lks {

// Each ASCII letter moved 13 places on in its alphabet; everything else unchanged.
std::string rot13(std::string_view text);

// The record as the file's JSON text: ", " and ": " separators, ASCII only, no line end.
std::string encodeSavedLogins(const SavedLogins& logins);

// The record that JSON text bytes describe. Text that is not one JSON value, and values of a
// shape the launcher never wrote, give an empty store.
SavedLogins decodeSavedLogins(std::string_view bytes);

// The record in the file at path; an empty store when the file is missing or unreadable.
SavedLogins readStoreFile(const std::filesystem::path& path);

// Replaces the file at path with the record, atomically and readable by its owner only.
// Throws std::system_error or XzError.
void writeStoreFile(const std::filesystem::path& path, const SavedLogins& logins);

} // namespace lks
