// The digest of a file on disk, which a download can be asked to match before
// the file gets its final name.
#pragma once

#include <string>

namespace downloader {

/// Lower-case hex digest of the file at `path` by "sha256", "sha1" or "md5".
/// Never follows a link. Throws std::runtime_error when the algorithm is
/// unknown or the file cannot be read.
std::string FileDigest(const std::string& path, const std::string& algorithm);

}  // namespace downloader
