#pragma once
// The `.users` file: xz-compressed JSON text of a SavedLogins record, cookies rot13-encoded.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "store/savedloginsrecord.h"

namespace lks {

// Each ASCII letter moved 13 places on in its alphabet; everything else unchanged.
std::string rot13(std::string_view text);

// The record as the file's JSON text: ", " and ": " separators, ASCII only, no line end.
std::string encodeSavedLogins(const SavedLogins& logins);

// The record that JSON text bytes describe. Text that is not one JSON value, and values of a
// shape the launcher never wrote, give an empty store.
SavedLogins decodeSavedLogins(std::string_view bytes);

// The file exists but cannot be opened or read whole (no permission, a read error), or it is
// far larger than any store file. Such a file may hold accounts of another user sharing the
// game folder: it is never replaced.
class StoreFileUnreadable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The record in the file at path; an empty store when the file is missing or its content is
// damaged. Throws StoreFileUnreadable.
SavedLogins readStoreFile(const std::filesystem::path& path);

// Replaces the file at path with the record, atomically and readable by its owner only.
// Throws std::system_error or XzError.
void writeStoreFile(const std::filesystem::path& path, const SavedLogins& logins);

} // namespace lks
