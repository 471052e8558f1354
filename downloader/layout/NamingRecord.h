// Which file a plan's data file is while it takes its final name. A run
// stopped between the rename and the removal of the plan's files leaves the
// record: the next run finds its own finished file by it, under whatever
// name it took, instead of fetching it all again under another name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace downloader {

/// The naming record of the segment data file at `dataFilePath`.
std::string NamingRecordPath(const std::wstring& dataFilePath);

/// Writes beside the data file which file it is (its device and inode, which
/// a rename and a hard link keep). False when it cannot. Never throws.
bool SaveNamingRecord(const std::wstring& dataFilePath);

/// The regular file of `length` bytes in the data file's folder that the
/// naming record names; none without a record or such a file. Never throws.
std::optional<std::string> FindNamedFile(const std::wstring& dataFilePath, int64_t length);

}  // namespace downloader
