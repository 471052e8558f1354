/*
 * Builds HTTP bodies by hand for test answers, so that the chunk sizes or the coding can be wrong
 * on purpose, which a server's own framing would not allow.
 */
#include "tests/chaos/BodyFraming.h"

#include <Poco/DeflatingStream.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace chaostest {

std::string Chunked(const std::string& body, std::uint64_t undercount) {
    constexpr std::size_t kChunk = 4096;
    std::string framed;
    for (std::size_t at = 0; at < body.size(); at += kChunk) {
        const std::size_t length = std::min(kChunk, body.size() - at);
        // With 5000 bytes and an undercount of 3, the chunks hold 4096 and 904 bytes but name ffd
        // (4093) and 385 (901).
        const std::size_t named = length > undercount ? length - undercount : length;
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", named);
        framed += line;
        framed.append(body, at, length);
        framed += "\r\n";
    }
    return framed + "0\r\n\r\n";
}

std::string Gzipped(const std::string& body) {
    std::ostringstream out;
    {
        Poco::DeflatingOutputStream gzip(out, Poco::DeflatingStreamBuf::STREAM_GZIP);
        gzip.write(body.data(), static_cast<std::streamsize>(body.size()));
        // Closing writes the end of the gzip stream, so it must come before the string is read.
        gzip.close();
    }
    return out.str();
}

std::string Scrambled(std::string body) {
    for (char& byte : body) byte = static_cast<char>(byte ^ 0x5a);
    return body;
}

}  // namespace chaostest
