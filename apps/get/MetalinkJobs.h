// The downloads a Metalink describes: each file's best address with the
// others as its mirrors, its name, its size and the strongest of its hashes
// that the engine checks before the file takes its name.
#pragma once

#include <optional>
#include <string>

#include "apps/get/InputList.h"
#include "downloader/protocol/Metalink.h"

namespace tessaryget {

/// The job of `file`: saved in `directory` as `output` (the Metalink's name
/// when empty), checked against `checksum` (the Metalink's sha-256, else its
/// sha-1, else its md5, when none is given).
Job MetalinkJob(const downloader::MetalinkFile& file, const std::string& directory,
                const std::string& output, const std::optional<ExpectedDigest>& checksum);

/// The jobs of every file the Metalink at `path` describes (read up to its
/// bound), with the command line's folder, -o and --checksum; an error when
/// the file cannot be read or used, or -o or --checksum meet several files.
InputList ReadMetalinkJobs(const std::string& path, const GetOptions& options);

}  // namespace tessaryget
