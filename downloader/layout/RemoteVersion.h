// Which version of a remote file a plan was made for: the address it was
// asked from and the validators the server gave (ETag, Last-Modified). Kept
// in a small file of our own beside the segment header file, so that a
// resume can tell whether the server still has the version on disk; a
// download from several sources keeps each source's in a sources file.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace downloader {

struct CRemoteVersion {
    std::wstring address;
    std::wstring etag;          ///< as sent, quotes and "W/" kept; empty when none
    std::wstring lastModified;  ///< as sent; empty when none

    /// The "If-Range" value that asks for this version only: a strong ETag,
    /// or the Last-Modified date when there is no ETag; empty otherwise (a
    /// weak ETag may not stand in If-Range, nor a date when an ETag is known).
    std::wstring IfRangeValue() const;

    /// Why `now` is not this version, in words for the log; empty when `now`
    /// confirms every part of it (a validator recorded here must be there
    /// with the same value; one that was not recorded is not asked for).
    std::string DifferenceFrom(const CRemoteVersion& now) const;
};

/// The validators file of the segment data file at `dataFilePath`.
std::string ValidatorsFilePath(const std::wstring& dataFilePath);

/// The version the validators file at `path` records; nullopt when there is
/// none (a plan of an older run, or one adopted from another program) or it
/// cannot be read. Never follows a link. Never throws.
std::optional<CRemoteVersion> LoadRemoteVersion(const std::string& path);

/// Writes `version` to `path` atomically (a new file renamed over the old
/// one), never through a link, and waits until it and its folder entry are
/// on disk. False when it cannot be written or flushed, or a value holds a
/// line break the file cannot keep. Never throws.
bool SaveRemoteVersion(const std::string& path, const CRemoteVersion& version);

/// The sources file of the segment data file at `dataFilePath`: the address
/// and the mirrors of a download from several sources, each with the
/// validators it gave, so that a resumed run drops a mirror that changed.
std::string SourcesFilePath(const std::wstring& dataFilePath);

/// The sources the file at `path` records, in order; nullopt when there is
/// none or it cannot be read. Never follows a link. Never throws.
std::optional<std::vector<CRemoteVersion>> LoadSourceVersions(const std::string& path);

/// Writes `versions` to `path` as SaveRemoteVersion writes one version.
bool SaveSourceVersions(const std::string& path, const std::vector<CRemoteVersion>& versions);

}  // namespace downloader
