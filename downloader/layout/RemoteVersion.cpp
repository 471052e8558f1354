#include "downloader/layout/RemoteVersion.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "common/Text.h"
#include "downloader/layout/DiskSync.h"
#include "downloader/layout/OwnFile.h"

namespace downloader {
namespace {

constexpr char kFirstLine[] = "tessary validators 1";
constexpr char kSourcesFirstLine[] = "tessary sources 1";
constexpr char kAddress[] = "address=";
constexpr char kETag[] = "etag=";
constexpr char kLastModified[] = "last-modified=";
// Far more than three header values and an address take.
constexpr std::size_t kLongestFile = 64 * 1024;

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != text.npos; }

std::string Describe(const std::wstring& value) {
    return value.empty() ? "none" : "\"" + common::ToUtf8(value) + "\"";
}

bool WriteAll(int descriptor, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = ::write(descriptor, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        written += static_cast<std::size_t>(count);
    }
    return true;
}

// The whole text of the side file at `path`; nullopt when it cannot be read
// or is longer than any file of ours.
std::optional<std::string> ReadSideFile(const std::string& path) {
    const COwnFile file = OpenSideFile(path, O_RDONLY);
    if (!file.IsOpen()) return std::nullopt;
    std::string text;
    std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t count = ::read(file.Get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(count));
        if (text.size() > kLongestFile) return std::nullopt;
    }
    return text;
}

// The versions `text` records after `firstLine`, each beginning with its
// address line; nullopt when the text is not such a file or is cut short.
std::optional<std::vector<CRemoteVersion>> ParseVersions(const std::string& text,
                                                         const char* firstLine) {
    std::vector<CRemoteVersion> versions;
    bool first = true;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) return std::nullopt;  // cut short
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (first) {
            if (line != firstLine) return std::nullopt;
            first = false;
            continue;
        }
        if (line.rfind(kAddress, 0) == 0 || versions.empty()) versions.emplace_back();
        CRemoteVersion& version = versions.back();
        for (auto [key, field] :
             {std::pair{kAddress, &version.address}, std::pair{kETag, &version.etag},
              std::pair{kLastModified, &version.lastModified}}) {
            const std::string prefix = key;
            if (line.rfind(prefix, 0) == 0) *field = common::FromUtf8(line.substr(prefix.size()));
        }
    }
    if (first) return std::nullopt;
    return versions;
}

// The lines of `version`; nullopt when a value holds a line break.
std::optional<std::string> VersionLines(const CRemoteVersion& version) {
    const std::string address = common::ToUtf8(version.address);
    const std::string etag = common::ToUtf8(version.etag);
    const std::string lastModified = common::ToUtf8(version.lastModified);
    if (HasLineBreak(address) || HasLineBreak(etag) || HasLineBreak(lastModified))
        return std::nullopt;
    return kAddress + address + "\n" + kETag + etag + "\n" + kLastModified + lastModified + "\n";
}

// Writes `text` to `path` in one go and waits until it is on disk.
bool WriteSideFile(const std::string& path, const std::string& text) {
    // Written beside and renamed over: a kill leaves the old file or the new
    // one, never a part of either. Flushed with its folder before the caller
    // records any progress: after a power cut a header whose validators were
    // lost could no longer tell another version from its own.
    const std::string fresh = path + ".new";
    {
        const COwnFile file = CreateOwnFile(fresh, O_WRONLY);
        if (!file.IsOpen() || !WriteAll(file.Get(), text) || ::fdatasync(file.Get()) != 0) {
            ::unlink(fresh.c_str());
            return false;
        }
    }
    if (::rename(fresh.c_str(), path.c_str()) != 0) {
        ::unlink(fresh.c_str());
        return false;
    }
    return SyncFolderOf(path);
}

}  // namespace

std::wstring CRemoteVersion::IfRangeValue() const {
    // A date beside a known ETag would let a rewrite within the same second
    // pass (RFC 9110 §13.1.5); a weak ETag may not stand there at all.
    if (etag.empty()) return lastModified;
    return etag.rfind(L"W/", 0) == 0 ? std::wstring() : etag;
}

std::string CRemoteVersion::DifferenceFrom(const CRemoteVersion& now) const {
    if (address != now.address) return "it was planned for another address";
    if (!etag.empty() && etag != now.etag) {
        return "the server's ETag changed from " + Describe(etag) + " to " + Describe(now.etag);
    }
    if (!lastModified.empty() && lastModified != now.lastModified) {
        return "the server's Last-Modified date changed from " + Describe(lastModified) + " to " +
               Describe(now.lastModified);
    }
    return {};
}

std::string ValidatorsFilePath(const std::wstring& dataFilePath) {
    return common::ToUtf8(dataFilePath) + "_validators";
}

std::optional<CRemoteVersion> LoadRemoteVersion(const std::string& path) {
    const std::optional<std::string> text = ReadSideFile(path);
    if (!text) return std::nullopt;
    const auto versions = ParseVersions(*text, kFirstLine);
    if (!versions || versions->size() > 1) return std::nullopt;
    return versions->empty() ? CRemoteVersion{} : versions->front();
}

bool SaveRemoteVersion(const std::string& path, const CRemoteVersion& version) {
    const std::optional<std::string> lines = VersionLines(version);
    return lines && WriteSideFile(path, std::string(kFirstLine) + "\n" + *lines);
}

std::string SourcesFilePath(const std::wstring& dataFilePath) {
    return common::ToUtf8(dataFilePath) + "_sources";
}

std::optional<std::vector<CRemoteVersion>> LoadSourceVersions(const std::string& path) {
    const std::optional<std::string> text = ReadSideFile(path);
    if (!text) return std::nullopt;
    return ParseVersions(*text, kSourcesFirstLine);
}

bool SaveSourceVersions(const std::string& path, const std::vector<CRemoteVersion>& versions) {
    std::string text = std::string(kSourcesFirstLine) + "\n";
    for (const CRemoteVersion& version : versions) {
        const std::optional<std::string> lines = VersionLines(version);
        if (!lines) return false;
        text += *lines;
    }
    return WriteSideFile(path, text);
}

}  // namespace downloader
