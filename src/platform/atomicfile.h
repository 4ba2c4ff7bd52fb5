#pragma once
// Whole-file replacement that never leaves a cut or empty file behind. New contents go to a
// temporary file beside the target; only when every byte is written and flushed to disk is it
// renamed over the target, and the directory entry is flushed too. A crash, a kill, a power
// cut or a full disk leaves either the old file or the new one.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lks {

// The permission bits the new contents get.
struct AtomicFileMode {
    // Bits of a file that does not exist yet; none: what the process's umask gives.
    std::optional<std::filesystem::perms> newFile;
    // A file that exists keeps its own bits (executables stay executable, a shared file stays
    // shared) unless this is set, in which case newFile applies to it too.
    bool replaceExisting = false;
};

class AtomicFile {
public:
    explicit AtomicFile(std::filesystem::path target, AtomicFileMode mode = {});
    // Removes the temporary file unless it was committed.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Creates the temporary file beside the file the target's links lead to. Returns false and
    // keeps the reason (openError()) when it cannot be created, or when the links lead to
    // something that is not a regular file (replacementRefusal). A failed open is final: the file
    // is never opened later, so nothing written before can be lost without a trace.
    bool open();
    bool isOpen() const { return file_ != nullptr; }
    const std::optional<std::string>& openError() const { return openError_; }
    int openErrno() const { return openErrno_; }

    // Throws std::system_error when the data cannot be written (a full disk), and
    // std::runtime_error when the file is not open. Every failure is final.
    void write(std::string_view data);

    // The system's reason why the existing target may not be written, if it may not. A rename
    // would replace even a file the player made read-only; a truncating write would not.
    std::optional<std::string> targetWriteError() const;

    // Flushes the written contents to disk and puts them in place of the target. Throws when
    // the file was never opened or a write failed, when the target exists but may not be
    // written (a read-only game file keeps its contents), or when the temporary file cannot
    // be finished or renamed.
    void commit();

    const std::filesystem::path& temporaryPath() const { return temporary_; }

private:
    void discard();

    std::filesystem::path target_;
    AtomicFileMode mode_;
    std::filesystem::path temporary_;
    std::FILE* file_ = nullptr;
    std::optional<std::string> openError_;
    int openErrno_ = 0;
    std::optional<std::string> writeError_;
    bool opened_ = false;
    bool committed_ = false;
};

// Writes bytes to path as a whole through an AtomicFile. Throws std::system_error or
// std::runtime_error with the reason.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         AtomicFileMode mode = {});

// The file a path names once the symbolic links in its last component are followed, however
// many in a row; the path itself when it is no link. A link to a file that does not exist yet
// gives where that file would be. This is the file AtomicFile replaces.
std::filesystem::path resolveFileLinks(const std::filesystem::path& path);

// Why AtomicFile will not put new contents where path leads, if it will not: its links lead
// to something that is not a regular file (a folder, a device, a pipe) or round in a loop. A
// regular file, or nothing there yet, is fine.
std::optional<std::string> replacementRefusal(const std::filesystem::path& path);

// True for the names AtomicFile gives its temporary files.
bool isAtomicFileTemporaryName(const std::string& fileName);

// Deletes the temporary files in directory (not recursive) whose writer has ended: those a
// killed or crashed writer left behind. With a target name, only that target's. Returns how
// many were removed; errors are ignored.
int removeLeftoverTemporaryFiles(const std::filesystem::path& directory,
                                 const std::optional<std::string>& targetName = std::nullopt);

// Text of an errno value as the system describes it.
std::string systemErrorText(int error);

} // namespace lks
