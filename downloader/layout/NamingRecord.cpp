/*
 * Identifies a data file by device and inode instead of by name, so that it can be recognised
 * after a rename. SaveNamingRecord must run while the file still has its old name, because it
 * looks the identity up there. FindNamedFile later reads the record back and scans the folder for
 * a regular file with the same identity and the expected length.
 */
#include "downloader/layout/NamingRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

#include "common/Text.h"
#include "downloader/layout/OwnFile.h"

namespace downloader {
namespace {

constexpr char kFirstLine[] = "tessary naming 1";
// Far more than the record's three lines take.
constexpr std::size_t kLongestRecord = 256;

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

std::optional<FileIdentity> ReadRecord(const std::string& path) {
    // A record others could write could point at any file of theirs.
    const COwnFile file = OpenSideFile(path, O_RDONLY);
    if (!file.IsOpen()) return std::nullopt;
    char buffer[kLongestRecord];
    ssize_t count;
    // A signal that interrupts the read before any byte arrives is not a failure, so the read is
    // repeated.
    do {
        count = ::read(file.Get(), buffer, sizeof buffer);
    } while (count < 0 && errno == EINTR);
    if (count <= 0) return std::nullopt;
    std::istringstream text(std::string(buffer, static_cast<std::size_t>(count)));
    std::string first;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    // The first line must match whole, so text in another format is refused before its numbers are
    // parsed.
    if (!std::getline(text, first) || first != kFirstLine || !(text >> device >> inode))
        return std::nullopt;
    return FileIdentity{static_cast<dev_t>(device), static_cast<ino_t>(inode)};
}

}  // namespace

std::string NamingRecordPath(const std::wstring& dataFilePath) {
    return common::ToUtf8(dataFilePath) + "_naming";
}

bool SaveNamingRecord(const std::wstring& dataFilePath) {
    struct stat data;
    // lstat takes the identity of the entry itself; a link would give its own inode, which
    // FindNamedFile passes over because it accepts regular files only.
    if (::lstat(common::ToUtf8(dataFilePath).c_str(), &data) != 0) return false;
    const std::string text = std::string(kFirstLine) + "\n" +
                             std::to_string(static_cast<unsigned long long>(data.st_dev)) + " " +
                             std::to_string(static_cast<unsigned long long>(data.st_ino)) + "\n";
    const COwnFile file = CreateOwnFile(NamingRecordPath(dataFilePath), O_WRONLY);
    return file.IsOpen() &&
           ::write(file.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::optional<std::string> FindNamedFile(const std::wstring& dataFilePath, int64_t length) {
    const std::optional<FileIdentity> named = ReadRecord(NamingRecordPath(dataFilePath));
    if (!named) return std::nullopt;
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(common::ToUtf8(dataFilePath)).parent_path();
    std::error_code error;
    // With the error code overloads a folder that cannot be listed ends the loop and counts as
    // nothing found.
    for (fs::directory_iterator entry(folder, error); !error && entry != fs::directory_iterator();
         entry.increment(error)) {
        struct stat status;
        const std::string path = entry->path().string();
        if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        // An inode number is unique only within its device, so both must agree. The length turns
        // away a file of another size that was given the same inode after the old file was
        // deleted.
        if (status.st_dev == named->device && status.st_ino == named->inode &&
            status.st_size == length)
            return path;
    }
    return std::nullopt;
}

}  // namespace downloader
