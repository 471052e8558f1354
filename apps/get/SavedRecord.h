// What tessary-get remembers of a file it saved, so that a rerun of the same
// command can tell its own finished file from someone else's: the address,
// the server's validators, and the size and time the file had when saved.
// Kept in an extended attribute of the file ("user.tessary.saved"), so the
// file's bytes never change and no second file lies beside it; where the file
// system keeps no such attributes, nothing is recorded and a rerun fetches
// the file again under a numbered name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessaryget {

struct SavedRecord {
    std::string url;  ///< the address, without credentials
    int64_t size = 0;
    std::string etag;          ///< the server's "ETag" when saved; empty when none
    std::string lastModified;  ///< the server's "Last-Modified" when saved; empty when none
};

/// Records `record` (its size is taken from the file, with the file's time)
/// on the regular file at `path`. False when it cannot be recorded, which
/// is no failure of the download.
bool WriteSavedRecord(const std::string& path, const SavedRecord& record);

/// The record of the regular file at `path`; none when it has none, or when
/// the file's size or time changed since (someone else's bytes now).
std::optional<SavedRecord> ReadSavedRecord(const std::string& path);

/// Whether the server still has the version the record names: the same
/// size and the same validators.
bool SameOnServer(const SavedRecord& record, int64_t size, const std::string& etag,
                  const std::string& lastModified);

}  // namespace tessaryget
