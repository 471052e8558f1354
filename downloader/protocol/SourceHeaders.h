// Headers of a probe's answer that speak of the file beyond its bytes: other
// addresses serving the same file ("Link: <...>; rel=duplicate", RFC 6249)
// and the file's sha-256 ("Digest", RFC 3230; "Repr-Digest", RFC 9530).
// Pure functions on the headers' text: a value they cannot read gives nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "downloader/protocol/Metalink.h"

namespace downloader {

/// The http, https and ftp addresses of the "rel=duplicate" links in `links`
/// (the "Link" values of one answer, joined with ", "), resolved against
/// `base`, most preferred ("pri=") first; links of equal priority keep their
/// order, links without one come last.
std::vector<MetalinkAddress> DuplicateLinks(const std::string& links, const std::string& base);

/// The sha-256 of the whole file as lower-case hex, from a "Repr-Digest"
/// ("sha-256=:BASE64:") or, without one, a "Digest" ("SHA-256=BASE64") value;
/// none when neither names a sha-256 of 32 bytes.
std::optional<std::string> AnnouncedSha256(const std::string& digest,
                                           const std::string& reprDigest);

}  // namespace downloader
