// Metalink 4 files (RFC 5854): what they say about the files they describe.
// A Metalink is outside text, so it is read by an XML parser with every
// document type declaration refused (no entities, internal or external), its
// size is bounded, and its file names keep to the rule of server-chosen names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace downloader {

/// The most bytes of a Metalink file that are read.
constexpr size_t kMetalinkSizeLimit = size_t{1} << 20;
/// The priority of an address that names none: after every address that does.
constexpr int32_t kNoMetalinkPriority = 1000000;

/// One address of a file with its priority (1 is the most preferred).
struct MetalinkAddress {
    std::string url;
    int32_t priority = kNoMetalinkPriority;
};

/// One <file> of a Metalink.
struct MetalinkFile {
    std::wstring name;  ///< a plain file name: no folder, no leading dot
    std::optional<int64_t> size;
    /// Whole-file hashes by their lower-case type ("sha-256", "sha-1", ...),
    /// each as lower-case hex.
    std::map<std::string, std::string> hashes;
    int64_t pieceLength = 0;               ///< 0: no piece hashes
    std::string pieceHashType;             ///< "sha-256", "sha-1", ...
    std::vector<std::string> pieceHashes;  ///< lower-case hex, in file order
    /// http, https and ftp addresses, most preferred first; addresses of equal
    /// priority keep the Metalink's order.
    std::vector<MetalinkAddress> addresses;
};

/// A Metalink read, or why it cannot be used.
struct MetalinkReading {
    std::vector<MetalinkFile> files;
    std::string error;  ///< empty when `files` holds every file of the Metalink
};

/// Reads the Metalink 4 document `text`. Refused: more than
/// kMetalinkSizeLimit bytes, a document type declaration, XML that is not well
/// formed, another root than Metalink 4's, a file without a name or with a
/// name that would need changing to be safe (folders, "..", a leading dot,
/// control or bidirectional characters), a size or sha-256 that cannot be
/// read, a file without a usable address. Never throws.
MetalinkReading ReadMetalink(std::string_view text);

/// Whether `mediaType` (a "Content-Type" value, parameters allowed) is
/// Metalink 4's "application/metalink4+xml".
bool IsMetalinkMediaType(const std::string& mediaType);

}  // namespace downloader
