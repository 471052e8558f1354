/*
 * Reads, writes, generates and hashes test files, and asks Linux through FIEMAP whether written
 * data has been given disk blocks yet. CanSeeUnflushedData tries that question on a fresh file
 * first, so that a test can tell whether the answers mean anything in its folder.
 */
#include "tests/support/FileHelpers.h"

#include <Poco/DigestEngine.h>
#include <Poco/SHA2Engine.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace testsupport {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing here brings a late write error to light; the stream's destructor would swallow it.
    // It hands the data to the kernel but does not force it to disk.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// The generator would stay at zero for ever if it started there; the seed is too narrow to cancel
// the high bits of the constant, so the state starts non-zero.
std::string PatternBytes(std::size_t size, std::uint32_t seed) {
    // xorshift64*: cheap, deterministic and without short cycles.
    std::uint64_t state = 0x9E3779B97F4A7C15ull ^ (std::uint64_t{seed} << 1 | 1);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        const std::uint64_t word = state * 0x2545F4914F6CDD1Dull;
        // Each word yields eight bytes, lowest first, and the last word is cut to fit: size 10
        // takes 8 bytes and then 2.
        for (std::size_t j = 0; j < 8 && i + j < size; ++j)
            bytes[i + j] = static_cast<char>(word >> (8 * j));
    }
    return bytes;
}

std::string Sha256Hex(const std::string& bytes) {
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(bytes);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::string Sha256File(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    std::vector<char> buffer(1 << 20);
    // A short last read sets the fail state but still delivers bytes, which gcount reports. A file
    // of 1.5 MiB gives 1 MiB, then a failed read with 512 KiB, then nothing.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
        engine.update(buffer.data(), static_cast<unsigned>(in.gcount()));
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::optional<bool> AwaitsDiskBlocks(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    constexpr unsigned kExtents = 64;
    // The extent records lie directly behind the header, so both share one block of memory.
    std::vector<char> memory(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(memory.data());
    std::optional<bool> awaits = false;
    for (uint64_t start = 0;;) {
        *map = fiemap{};
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_extent_count = kExtents;  // no FIEMAP_FLAG_SYNC: that would flush
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
            awaits = std::nullopt;
            break;
        }
        // No extents from here on, as in an empty file, also means the end.
        bool last = map->fm_mapped_extents == 0;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent& extent = map->fm_extents[i];
            if (extent.fe_flags & (FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN)) awaits = true;
            last = last || (extent.fe_flags & FIEMAP_EXTENT_LAST) != 0;
            // The next query goes on behind this extent, for files with more than 64.
            start = extent.fe_logical + extent.fe_length;
        }
        if (last || *awaits) break;
    }
    ::close(fd);
    return awaits;
}

bool CanSeeUnflushedData(const std::string& folder) {
    const std::string probe = folder + "/unflushed-probe";
    WriteFile(probe, PatternBytes(65536));
    const std::optional<bool> awaits = AwaitsDiskBlocks(probe);
    std::remove(probe.c_str());
    // A file system that cannot tell counts as one where unflushed data is not seen.
    return awaits.value_or(false);
}

}  // namespace testsupport
