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
    kDrop,                 ///< the connection closes after some body bytes (FTP: then "426")
    kStall,                ///< the body stops after some bytes and never goes on
    kUnavailable,          ///< 503 (HTTP) or "450" to RETR (FTP)
    kWholeFileToRange,     ///< 200 with the whole file to a ranged request
    kShiftedContentRange,  ///< 206 naming other first bytes than the ones sent
    kWrongTotal,           ///< 206 naming another total size
    kNoContentRange,       ///< 206 without "Content-Range"
    // Framing lies (HTTP).
    kGzipChunked,        ///< "Transfer-Encoding: gzip, chunked" with a gzip body
    kIdentityChunked,    ///< "Transfer-Encoding: identity, chunked"
    kUnknownCoding,      ///< "Transfer-Encoding: x-scramble" with scrambled bytes to the close
    kLengthAndChunked,   ///< a wrong "Content-Length" beside "Transfer-Encoding: chunked"
    kShortChunkSize,     ///< chunk sizes that undercount: data runs on past them to the CRLF
    kRangeBodyMismatch,  ///< 206 whose body is longer or shorter than its Content-Range
    // FTP replies after a cut data connection.
    kDropThen226,     ///< the data connection is cut, then "226 Transfer complete."
    kDropThenSilent,  ///< the data connection is cut and the control connection closes unanswered
    kRestRefusedOn,   ///< this answer is correct; every later REST gets "502"
};

/// One fault and where in the body it strikes (a fraction of the answer's
/// length, so a retry that asks for less is cut in proportion).
struct Fault {
    FaultKind kind = FaultKind::kNone;
    double at = 0.0;  ///< in [0, 1)
};

/// Where a fraction `at` in [0, 1) of `length` bytes falls: the body byte a
/// fault or a change of pace strikes at.
std::uint64_t Within(double at, std::uint64_t length);

/// How a connection's delivery changes once, midway through its first body.
enum class PaceChange {
    kNone,
    kSlowDown,  ///< goes on at `slowRate`
    kPause,     ///< delivers nothing for `pauseMs`, then goes on
    kStall,     ///< delivers nothing ever again (HTTP only)
};

/// How fast one connection delivers. A pause and a stall are faults the
/// healed server no longer has; the rates stay.
struct ConnectionPace {
    std::uint64_t rate = 0;  ///< body bytes per second; 0: unlimited
    PaceChange change = PaceChange::kNone;
    double at = 0.0;  ///< where in the body the change strikes, in [0, 1)
    std::uint64_t slowRate = 0;
    int pauseMs = 0;
};

/// How the engine's writes go wrong, in-process only.
enum class WriterFault {
    kNone,
    kFileSizeLimit,  ///< writes past `writerLimit` bytes fail with EFBIG
    kFullDisk,       ///< the destination is a tmpfs of `writerLimit` bytes
};

/// How the download is run.
enum class Runner {
    kTask,  ///< a CDownloadTask in the test process
    kGet,   ///< tessary-get, SIGKILLed `kills.size()` times and run again
};

/// How an HTTP body is framed.
enum class Framing {
    kSized,    ///< "Content-Length"
    kChunked,  ///< "Transfer-Encoding: chunked"
    kToClose,  ///< neither: the body ends when the server closes
};

/// One content of the remote file. Version 0 is served first; a later one
/// takes over before the run `fromRun` or with the server's answer number
/// `fromAnswer` (counted over all runs), whichever comes first.
struct RemoteVersion {
    std::uint64_t size = 0;
    /// Only a stretch in the middle differs from the version before (drawn
    /// only where validators tell the versions apart).
    bool localEdit = false;
    bool ranges = true;  ///< HTTP honours "Range" (FTP: as the scenario says)
    Framing framing = Framing::kSized;
    int fromRun = -1;     ///< -1: not by run
    int fromAnswer = -1;  ///< -1: not by answer
    /// Only the first bytes differ from the version before, the same size:
    /// a resume fetches again none of them (drawn only where validators or
    /// the FTP file time tell the versions apart).
    bool headEdit = false;
};

/// What FTP says to SIZE.
enum class SizeReply {
    kTrue,        ///< "213 <size>"
    kRefused550,  ///< "550 Could not get file size."
    kRefused500,  ///< "500 Unknown command."
    kRefused502,  ///< "502 Command not implemented."
    kSmaller,     ///< "213" with fewer bytes than the file has
    kLarger,      ///< "213" with more bytes than the file has
};

/// A file in the destination folder before the first run.
enum class ExistingFile {
    kNone,
    kUnrelated,        ///< other bytes under the final name
    kPrefixOfCurrent,  ///< the first bytes of the current version (an earlier partial download)
    kPrefixOfOld,      ///< the first bytes of another version
};

/// One SIGKILL of tessary-get.
struct Kill {
    int delayMs = 0;        ///< after the start
    bool atNaming = false;  ///< instead: the moment a final name appears in the folder
};

/// How an HTTP server treats ranges and validators, whether healed or not.
struct RangeHabits {
    bool ignoresIfRange = false;      ///< serves ranges whatever "If-Range" says
    bool weakETag = false;            ///< its "ETag" is weak ("W/")
    bool oneDate = false;             ///< every version has the first one's "Last-Modified"
    std::uint64_t shortestRange = 0;  ///< a range is answered with at least this many bytes
};

/// What happens to a plan's validators file before each run after the first.
enum class ValidatorsLoss {
    kNone,
    kRemoved,  ///< the file is gone
    kEmptied,  ///< the file is there with nothing in it
};

/// The --checksum given to tessary-get.
enum class Checksum { kNone, kRight, kWrong };

struct Scenario {
    std::uint32_t seed = 0;
    std::uint64_t size = 0;  ///< bytes of the first version
    int connections = 1;
    bool ftp = false;
    bool ranges = true;                 ///< HTTP honours "Range" / FTP accepts "REST"
    Framing framing = Framing::kSized;  ///< HTTP bodies of the first version
    SizeReply sizeReply = SizeReply::kTrue;
    std::uint64_t sizeLie = 0;  ///< bytes SIZE is off by (kSmaller, kLarger)
    /// Later versions of the remote file, in the order they take over.
    std::vector<RemoteVersion> versions;
    /// HTTP closes a kept-alive connection idle this long between requests; 0: never.
    int idleCloseMs = 0;
    bool connectionClose = false;  ///< every HTTP answer says "Connection: close" and closes
    /// HTTP closes each connection after this many answers on it; 0: never.
    int closeAfterAnswers = 0;
    bool closeAnnounced = false;  ///< the last of them says "Connection: close", else "keep-alive"
    /// HTTP resets every second connection once it read its request of this
    /// number (2 or more: a reused connection), in place of the answer; 0:
    /// never. A fault: the healed server answers.
    int resetAtRequest = 0;
    /// The paces of the connections in the order the server accepts them
    /// (FTP: of the data connections), starting over after the last; empty:
    /// every connection at `rateLimit`.
    std::vector<ConnectionPace> paces;
    int timeoutMs = 300;        ///< connect and receive time-out: a stall costs this much
    bool etag = false;          ///< HTTP answers carry "ETag" (it changes with the content)
    bool lastModified = false;  ///< and "Last-Modified"
    RangeHabits rangeHabits;
    /// The faults of the server's answers in arrival order; every answer after
    /// them is correct, unless `faultsRepeat` starts them over.
    std::vector<Fault> faults;
    bool faultsRepeat = false;
    int retries = 4;
    WriterFault writerFault = WriterFault::kNone;
    std::uint64_t writerLimit = 0;
    Runner runner = Runner::kTask;
    /// The in-process task adapts as tessary-get always does: helpers, slow
    /// connections replaced, connections reused.
    bool adaptive = false;
    std::vector<Kill> kills;
    std::uint64_t rateLimit = 0;  ///< per connection, so a kill lands mid-transfer

    // tessary-get only: the destination and the command line.
    ExistingFile existing = ExistingFile::kNone;
    std::uint64_t existingSize = 0;
    bool plantedPart = false;      ///< "f.bin.vlpart0_0" with a valid header and other bytes
    bool plantedSegments = false;  ///< segment files of another version, partly done
    bool inputList = false;        ///< the addresses go through -i
    bool secondAddress = false;    ///< another address with the same file name (with -i)
    bool secondSameSize = false;   ///< whose file has the first content's size
    /// The second address is on the scenario's HTTP server, with its
    /// connection habits but none of its faults, so the two downloads may
    /// share connections.
    bool secondOnSameServer = false;
    bool continuePartial = false;  ///< --continue
    bool overwrite = false;        ///< --overwrite
    Checksum checksum = Checksum::kNone;
    int jobs = 1;  ///< -j

    // Version checks and naming, drawn from dice of their own (DrawVersionChecks).
    bool ftpModifiedTime = false;  ///< FTP answers MDTM with each content's own time
    ValidatorsLoss validatorsLoss = ValidatorsLoss::kNone;
    /// In-process: the naming step's RENAME_NOREPLACE fails with EINVAL, as
    /// on NFS or a FUSE mount.
    bool namingWithoutNoReplace = false;

    /// How many runs the scenario starts before a last run against a healed server.
    int Runs() const { return static_cast<int>(kills.size()) + 1; }
    /// One line that names everything drawn.
    std::string Describe() const;
};

/// Draws the scenario of `seed`.
Scenario DrawScenario(std::uint32_t seed);

const char* FaultName(FaultKind kind);

}  // namespace chaostest
