// One randomly drawn download scenario: the file, the server, the faults it
// meets and how the download runs. The same seed always draws the same
// scenario, so a failure is repeated by its seed alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace chaostest {

/// What goes wrong with one answer of the server.
enum class FaultKind {
    kNone,                 ///< the correct answer
    kDrop,                 ///< the connection closes after some body bytes
    kStall,                ///< the body stops after some bytes and never goes on
    kUnavailable,          ///< 503 (HTTP) or "450" to RETR (FTP)
    kWholeFileToRange,     ///< 200 with the whole file to a ranged request
    kShiftedContentRange,  ///< 206 naming other first bytes than the ones sent
    kWrongTotal,           ///< 206 naming another total size
    kNoContentRange,       ///< 206 without "Content-Range"
};

/// One fault and where in the body it strikes (a fraction of the answer's
/// length, so a retry that asks for less is cut in proportion).
struct Fault {
    FaultKind kind = FaultKind::kNone;
    double at = 0.0;  ///< in [0, 1)
};

/// How the engine's writes go wrong, in-process only.
enum class WriterFault {
    kNone,
    kFileSizeLimit,  ///< writes past `writerLimit` bytes fail with EFBIG
    kFullDisk,       ///< the destination is a tmpfs of `writerLimit` bytes
};

/// How the download is run.
enum class Runner {
    kTask,        ///< a CDownloadTask in the test process
    kKillResume,  ///< tessary-get, SIGKILLed `kills` times and run again
};

struct Scenario {
    std::uint32_t seed = 0;
    std::uint64_t size = 0;  ///< bytes of the served file
    int connections = 1;
    bool ftp = false;
    bool ranges = true;     ///< HTTP honours "Range" / FTP accepts "REST"
    bool chunked = false;   ///< HTTP bodies are chunked (no size without ranges)
    bool sizeKnown = true;  ///< FTP answers SIZE
    /// The faults of the server's answers in arrival order; every answer after
    /// them is correct, unless `faultsRepeat` starts them over.
    std::vector<Fault> faults;
    bool faultsRepeat = false;
    int retries = 4;
    WriterFault writerFault = WriterFault::kNone;
    std::uint64_t writerLimit = 0;
    Runner runner = Runner::kTask;
    int kills = 0;
    std::vector<int> killDelaysMs;  ///< after each start, how long until its SIGKILL
    std::uint64_t rateLimit = 0;    ///< per connection, so a kill lands mid-transfer

    /// One line that names everything drawn.
    std::string Describe() const;
};

/// Draws the scenario of `seed`.
Scenario DrawScenario(std::uint32_t seed);

const char* FaultName(FaultKind kind);

}  // namespace chaostest
