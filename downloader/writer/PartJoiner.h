// Copies the data of part files, each behind its 77-byte header, one after
// another into an output file through mapped views of at most 1 MiB, looking
// for a stop before every view.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "downloader/layout/FilePart.h"
#include "downloader/writer/MappedFile.h"

namespace downloader {

class CPartJoiner {
public:
    /// Asked before every chunk and after every part; true ends the join.
    using StopCheck = std::function<bool()>;

    static constexpr int64_t kChunkSize = 1048576;
    static constexpr int kOpenAttempts = 6;

    /// partPaths in the order their data goes into the output.
    CPartJoiner(std::vector<std::wstring> partPaths, std::wstring outputPath, StopCheck shouldStop);

    /// The pause between attempts to open a part file (1000 ms); tests shorten it.
    void SetOpenRetryInterval(std::chrono::milliseconds interval) { retryInterval_ = interval; }

    /// 0 when all data is in the output, 10602 when stopped, -1002 when a part
    /// cannot be opened or mapped (or is shorter than its header), -1003 when
    /// the output cannot be sized, opened or mapped. Failures are logged.
    int32_t Join();

    /// The output file the join opened and wrote into; unknown before that.
    /// It stays open while the joiner lives, so its identity cannot pass to
    /// another file meanwhile.
    FileIdentity GetWrittenOutput() const {
        return output_.IsOpen() ? IdentityOf(output_) : FileIdentity{};
    }

private:
    int32_t OpenParts(std::vector<COwnFile>& parts, std::vector<int64_t>& dataLengths,
                      int64_t& total) const;
    COwnFile OpenPart(const std::string& path) const;
    int32_t CopyPiece(int part, int output, int64_t partPosition, int64_t outputPosition,
                      int64_t length, const char* sourceError) const;

    const std::vector<std::wstring> partPaths_;
    const std::wstring outputPath_;
    const StopCheck shouldStop_;
    std::chrono::milliseconds retryInterval_{1000};
    COwnFile output_;
};

}  // namespace downloader
