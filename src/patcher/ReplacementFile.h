#pragma once
// New contents for a game file are written to a temporary file beside it and renamed over it
// only once they are complete and verified, so a crash, a kill or a full disk leaves either the
// old file or the new one, never a mix. The temporary file keeps the old file's permission
// bits (executables stay executable).

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lks {

class ReplacementFile {
public:
    explicit ReplacementFile(std::filesystem::path target);
    // Removes the temporary file unless it was committed.
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // Creates the temporary file. Returns false and keeps the system's reason (openError())
    // when it cannot be created; later writes are then ignored so that a caller can go on
    // checking the data and report the checks' failures first.
    bool open();
    bool isOpen() const { return file_ != nullptr; }
    const std::optional<std::string>& openError() const { return openError_; }

    // Throws std::system_error when the data cannot be written (a full disk).
    void write(std::string_view data);

    // The system's reason why the existing target may not be written, if it may not. A rename
    // would replace even a file the player made read-only; a truncating write would not.
    std::optional<std::string> targetWriteError() const;

    // Puts the written contents in place of the target. Throws std::runtime_error when the
    // target exists but may not be written (a read-only game file keeps its contents), or
    // when the temporary file cannot be finished or renamed.
    void commit();

    const std::filesystem::path& temporaryPath() const { return temporary_; }

private:
    void discard();

    std::filesystem::path target_;
    std::filesystem::path temporary_;
    std::FILE* file_ = nullptr;
    std::optional<std::string> openError_;
    bool committed_ = false;
};

// True for the names ReplacementFile gives its temporary files.
bool isReplacementFileName(const std::string& fileName);

// Deletes temporary files that a killed or crashed run left in directory (not recursive).
// Returns how many were removed; errors are ignored.
int removeLeftoverReplacements(const std::filesystem::path& directory);

// Text of an errno value as the system describes it.
std::string systemErrorText(int error);

} // namespace lks
