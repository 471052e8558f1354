// Finding the part files an earlier run of the same target and task left in
// the destination folder, and laying them out again when they no longer tile
// the whole file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "downloader/layout/FilePart.h"
#include "downloader/layout/PartitionPlan.h"

namespace downloader {

using PartList = std::vector<std::shared_ptr<CFilePart>>;

/// The part files of `targetPath` for `taskId` ("<name>.vlpart<N>_<id>") whose
/// header reads for that task, in listing order. Throws
/// std::filesystem::filesystem_error when the folder cannot be listed.
PartList FindPartFiles(const std::wstring& targetPath, int64_t taskId);

/// True when the parts, ordered by offset, follow one another without gap or
/// overlap and the first one's total size covers them exactly. An empty list
/// is not contiguous.
bool PartsAreContiguous(const PartList& parts);

/// Cuts the first found part's total size into `connectionCount` pieces and
/// gives each piece a part: a found part with the same offset and length
/// (each used once), or a new one whose header is written at once. Parts are
/// moved to distinct names "<target>.vlpart<N>_<id>". Found parts that fit no
/// piece are left on disk. A count below 1 gives an empty list. Throws
/// std::filesystem::filesystem_error when a file cannot be moved or created.
PartList RelayoutParts(const PartList& found, const std::wstring& targetPath, int64_t taskId,
                       int32_t connectionCount);

/// `wanted` when no file is there; otherwise a free name `wanted` + "-" +
/// `indexText` (only when the file there is a readable part), or `wanted` +
/// "-" + `counter`, `counter` + 1, ...
std::wstring MakeFreePartName(const std::wstring& wanted, const std::wstring& indexText,
                              int64_t counter);

/// "<target>.vlpart<index>_<taskId>".
std::wstring MakePartFileName(const std::wstring& targetPath, int64_t index, int64_t taskId);

}  // namespace downloader
