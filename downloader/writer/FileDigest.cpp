/*
 * Streams a file through the digest engine picked by name, one buffer at a time, so memory use
 * does not grow with the file.
 */
#include "downloader/writer/FileDigest.h"

#include <Poco/MD5Engine.h>
#include <Poco/SHA1Engine.h>
#include <Poco/SHA2Engine.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "downloader/layout/OwnFile.h"

namespace downloader {
namespace {

std::unique_ptr<Poco::DigestEngine> MakeEngine(const std::string& algorithm) {
    if (algorithm == "sha256") return std::make_unique<Poco::SHA2Engine>(Poco::SHA2Engine::SHA_256);
    if (algorithm == "sha1") return std::make_unique<Poco::SHA1Engine>();
    if (algorithm == "md5") return std::make_unique<Poco::MD5Engine>();
    // The match is exact, so "SHA256" ends here too; FileDigest turns the null into an exception.
    return nullptr;
}

}  // namespace

std::string FileDigest(const std::string& path, const std::string& algorithm) {
    const std::unique_ptr<Poco::DigestEngine> engine = MakeEngine(algorithm);
    if (!engine) throw std::runtime_error("unknown digest " + algorithm);
    const COwnFile file = OpenOwnFile(path, O_RDONLY);
    if (!file.IsOpen())
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t count = ::read(file.Get(), buffer.data(), buffer.size());
        // A signal interrupted the read before any byte arrived, so repeating it skips and doubles
        // nothing.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0)
            throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
        if (count == 0) break;
        // Only the bytes just read count: a 1.5 MiB file can come as 1048576 and then 524288,
        // leaving old data in the buffer's second half.
        engine->update(buffer.data(), static_cast<unsigned>(count));
    }
    return Poco::DigestEngine::digestToHex(engine->digest());
}

}  // namespace downloader
