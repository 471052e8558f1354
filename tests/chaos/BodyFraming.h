// Bodies framed by hand, for answers whose framing lies.
#pragma once

#include <cstdint>
#include <string>

namespace chaostest {

/// `body` as HTTP chunks of at most 4096 bytes and the last chunk. Each
/// chunk's size line names `undercount` bytes fewer than its data holds
/// where the data has more than that, so the data runs on past the size.
std::string Chunked(const std::string& body, std::uint64_t undercount = 0);
/// `body` compressed as a gzip stream.
std::string Gzipped(const std::string& body);
/// `body` under a coding no client knows: every byte changed.
std::string Scrambled(std::string body);

}  // namespace chaostest
