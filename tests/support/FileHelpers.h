// Reading, writing and fingerprinting test files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace testsupport {

/// The whole file as bytes; throws std::runtime_error when it cannot be read.
std::string ReadFile(const std::string& path);
/// Replaces the file with these bytes; throws std::runtime_error on failure.
void WriteFile(const std::string& path, const std::string& bytes);
/// Deterministic pseudo-random bytes: the same (size, seed) always gives the
/// same content, and no short stretch repeats, so misplaced bytes show.
std::string PatternBytes(std::size_t size, std::uint32_t seed = 1);
/// Lower-case hex SHA-256 of the bytes.
std::string Sha256Hex(const std::string& bytes);
/// Lower-case hex SHA-256 of a file, read in pieces; throws
/// std::runtime_error when it cannot be read.
std::string Sha256File(const std::string& path);

/// Whether some of the file's data waits in the page cache for the file
/// system to give it disk blocks (delayed allocation, as FIEMAP reports it):
/// true until that data is flushed. Empty where the file system cannot tell.
std::optional<bool> AwaitsDiskBlocks(const std::string& path);
/// Whether AwaitsDiskBlocks can tell a flushed file from one that is not in
/// `folder`: a fresh unflushed file there must await its blocks.
bool CanSeeUnflushedData(const std::string& folder);

}  // namespace testsupport
