/*
 * Reads a Metalink into memory, has it parsed and makes one job of each file described, in the
 * order the reader gives. A name or checksum from the command line replaces the Metalink's own, so
 * either is refused for several files: every job would get the same one.
 */
#include "apps/get/MetalinkJobs.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/Text.h"

namespace tessaryget {
namespace {

/// The strongest hash of `file` that --checksum knows.
std::optional<ExpectedDigest> StrongestHash(const downloader::MetalinkFile& file) {
    // Tried from strongest to weakest; a hash that ParseExpectedDigest rejects is passed over, so
    // a malformed sha-256 falls back to sha-1.
    for (const char* type : {"sha-256", "sha-1", "md5"}) {
        const auto hash = file.hashes.find(type);
        if (hash == file.hashes.end()) continue;
        if (auto digest = ParseExpectedDigest(std::string(type) + "=" + hash->second))
            return digest;
    }
    return std::nullopt;
}

}  // namespace

Job MetalinkJob(const downloader::MetalinkFile& file, const std::string& directory,
                const std::string& output, const std::optional<ExpectedDigest>& checksum) {
    // front() needs at least one address, so a file without any must not get here.
    Job job{file.addresses.front().url, directory,
            output.empty() ? common::ToUtf8(file.name) : output,
            checksum ? checksum : StrongestHash(file)};
    for (size_t i = 1; i < file.addresses.size(); ++i) job.mirrors.push_back(file.addresses[i].url);
    job.size = file.size;
    return job;
}

InputList ReadMetalinkJobs(const std::string& path, const GetOptions& options) {
    std::ifstream input(path, std::ios::binary);
    if (!input) return {{}, "cannot read " + path + ": " + std::strerror(errno), {}};
    // One byte past the bound is enough to refuse a larger file.
    std::string text(downloader::kMetalinkSizeLimit + 1, '\0');
    // A file shorter than the buffer ends this read early, which is no error here: gcount() tells
    // how much came, and the resize drops the zero bytes behind it.
    input.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(input.gcount()));
    const downloader::MetalinkReading reading = downloader::ReadMetalink(text);
    if (!reading.error.empty()) return {{}, path + ": " + reading.error, {}};
    if (reading.files.size() > 1 && !options.outputName.empty())
        return {{}, "-o names one file: " + path + " describes several; use -d", {}};
    if (reading.files.size() > 1 && options.checksum)
        return {{}, "--checksum fits one file: " + path + " describes several", {}};
    InputList list;
    for (const auto& file : reading.files)
        list.jobs.push_back(
            MetalinkJob(file, options.directory, options.outputName, options.checksum));
    return list;
}

}  // namespace tessaryget
