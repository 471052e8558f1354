// The one table of result codes of the engine. 0 is success, negative codes
// are failures, positive codes are outcomes that are not failures.
#pragma once

#include <cstdint>
#include <string>

namespace common::code {

constexpr int32_t kSuccess = 0;

// Outcomes that are not failures.
constexpr int32_t kFileStop = 10602;            ///< stopped or aborted on request
constexpr int32_t kSizeUnknown = 10603;         ///< probe found the resource, not its size
constexpr int32_t kExit = 10605;                ///< worker told to exit
constexpr int32_t kNotComplete = 10608;         ///< segment data still missing
constexpr int32_t kResumed = 10615;             ///< plan resumed an earlier download
constexpr int32_t kConnectionReplaced = 10616;  ///< a slow connection closed to be opened again

// Failures.
constexpr int32_t kUnexpected = -1;           ///< unexpected exception handing out task information
constexpr int32_t kBadContentRange = -4;      ///< "Content-Range" of an unexpected form
constexpr int32_t kSplitFailed = -5;          ///< plan with zero segments
constexpr int32_t kNetworkError = -7;         ///< exception from the network layer
constexpr int32_t kInvalidInfo = -10;         ///< worker's task information incomplete
constexpr int32_t kReadFailed = -1002;        ///< reading a part header failed
constexpr int32_t kWriteFailed = -1003;       ///< writing or naming the output failed
constexpr int32_t kFileNotFound = -1004;      ///< a file to open does not exist
constexpr int32_t kOutputTooLarge = -1005;    ///< output larger than its segment allows
constexpr int32_t kFileLocked = -1007;        ///< file locked, or header mapping failed
constexpr int32_t kNoDirectory = -1203;       ///< destination folder missing
constexpr int32_t kHostNotFound = -10500;     ///< connect, send or receive failed / no host
constexpr int32_t kLoginFailed = -10501;      ///< FTP login refused
constexpr int32_t kSchemeNotFound = -10502;   ///< redirected to / no usable scheme
constexpr int32_t kNoKindForScheme = -10600;  ///< no probe or worker for the scheme
constexpr int32_t kNoSegments = -10601;       ///< plan has no segments; merge part missing
constexpr int32_t kConnectFailed = -10606;    ///< "Failed to connect server", "Connection broken"
constexpr int32_t kHttpConnectFailed = -10607;
constexpr int32_t kTooManyRetries = -10609;
constexpr int32_t kFtpFileNotFound = -10610;
constexpr int32_t kLoginImplFailed = -10611;
constexpr int32_t kTooManyRepeats = -10612;  ///< same address too often / redirect chain too deep
constexpr int32_t kBadHeaderVersion = -10613;
constexpr int32_t kCreateFilesFailed = -10614;
constexpr int32_t kLibraryException = -12000;     ///< other networking-library exception
constexpr int32_t kTooManyConnections = -10620;   ///< FTP server refuses more connections
constexpr int32_t kCertificateRejected = -10621;  ///< HTTPS server certificate not trusted
constexpr int32_t kRemoteChanged = -10622;  ///< the server now has another version of the file

// Causes: recorded beside a failure's code (as a further entry of its result,
// or by the probe) to say why it happened; never the code itself.
constexpr int32_t kTimedOut = -10630;     ///< no data arrived within the connection's time-out
constexpr int32_t kHostUnknown = -10631;  ///< the resolver says the host name does not exist

/// The code of an HTTP status other than 200 and 206: -12000 minus the status.
constexpr int32_t HttpStatus(int status) { return -12000 - status; }

/// What a code means, in words, for entries that carry no message of their
/// own ("server answered HTTP 503"); empty for success.
std::wstring Describe(int32_t code);
/// Answers that mean "this client has too many connections right now"
/// (HTTP 503 and 429, FTP 421 or a 530 that says so).
constexpr bool IsConnectionLimit(int32_t code) {
    return code == HttpStatus(503) || code == HttpStatus(429) || code == kTooManyConnections;
}

}  // namespace common::code
