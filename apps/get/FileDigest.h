// The digest of a file on disk, for --checksum and --json.
#pragma once

#include <string>

namespace tessaryget {

/// Lower-case hex digest of the file at `path` by "sha256", "sha1" or "md5";
/// throws std::runtime_error when the file cannot be read.
std::string FileDigest(const std::string& path, const std::string& algorithm);

}  // namespace tessaryget
