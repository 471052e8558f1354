/*
 * Picks a Poco digest engine by name, then feeds it the file in blocks of 1 MiB, so memory use
 * does not grow with the file.
 */
#include "apps/get/FileDigest.h"

#include <Poco/MD5Engine.h>
#include <Poco/SHA1Engine.h>
#include <Poco/SHA2Engine.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tessaryget {

std::string FileDigest(const std::string& path, const std::string& algorithm) {
    std::unique_ptr<Poco::DigestEngine> engine;
    if (algorithm == "sha256")
        engine = std::make_unique<Poco::SHA2Engine>(Poco::SHA2Engine::SHA_256);
    else if (algorithm == "sha1")
        engine = std::make_unique<Poco::SHA1Engine>();
    else if (algorithm == "md5")
        engine = std::make_unique<Poco::MD5Engine>();
    else
        throw std::runtime_error("unknown digest " + algorithm);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    std::vector<char> buffer(1 << 20);
    // The last block usually comes up short, which makes read() fail although bytes arrived;
    // gcount() gets them hashed too. The next read delivers none and ends the loop.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
        engine->update(buffer.data(), static_cast<unsigned>(in.gcount()));
    // Reaching the end sets only the eof and fail bits.
    if (in.bad()) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    return Poco::DigestEngine::digestToHex(engine->digest());
}

}  // namespace tessaryget
