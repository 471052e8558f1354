// A downloaded setup program held by an open descriptor from its check to
// its launch: what runs is the bytes that were checked, even when someone
// replaces the file's name in between.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace tessary {

/// Every byte of an open file, mapped read-only for the life of the object:
/// a check reads the file's own pages, so a large file costs no copy in
/// memory.
class MappedFile {
public:
    /// Maps the whole file open as `fd` (an empty file maps to no bytes).
    explicit MappedFile(int fd);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    /// Whether the file could be mapped.
    bool IsMapped() const { return mapped_; }
    /// The file's bytes; empty when it could not be mapped.
    std::string_view Bytes() const { return {static_cast<const char*>(address_), size_}; }

private:
    void* address_ = nullptr;
    size_t size_ = 0;
    bool mapped_ = false;
};

class SetupProgramFile {
public:
    /// Opens `path` for reading without following a symbolic link.
    explicit SetupProgramFile(std::string path);
    /// Closes the descriptor.
    ~SetupProgramFile();
    SetupProgramFile(const SetupProgramFile&) = delete;
    SetupProgramFile& operator=(const SetupProgramFile&) = delete;

    /// Why the file must not be run ("cannot read the downloaded file: ...",
    /// not a regular file, not this user's, writable by others), or empty.
    const std::string& Problem() const { return problem_; }
    /// Every byte of the open file, mapped read-only.
    MappedFile Map() const { return MappedFile(fd_); }
    /// Makes the file executable by its owner only; false with errno set.
    bool MakeExecutable() const;
    /// Starts the open file as a new process with `arguments` (its own
    /// name is the path). Returns once the program runs; throws
    /// std::system_error with the reason when it cannot be started.
    pid_t Start(const std::vector<std::string>& arguments) const;
    /// Waits until the process `pid` has ended, without reaping it: its pid
    /// cannot be reused before Wait.
    static void WaitUntilEnded(pid_t pid);
    /// Waits for the process `pid` and reaps it: its exit status, or 128 +
    /// the signal that ended it.
    static int Wait(pid_t pid);

private:
    const std::string path_;
    int fd_ = -1;
    std::string problem_;
};

}  // namespace tessary
