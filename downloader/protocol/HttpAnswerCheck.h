// Whether an HTTP answer may feed a download: its status, its "Content-Range"
// and "Content-Length", and the validators of the planned version. The probe
// and the workers judge their answers with this one check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "downloader/protocol/ExchangeFailure.h"

namespace Poco::Net {
class HTTPResponse;
}

namespace downloader {

/// What was asked for, and what the plan knows of the remote file.
struct CAskedRange {
    std::string method;          ///< "GET", "HEAD" or "POST"
    int64_t firstByte = 0;       ///< remote position of the first byte wanted
    int64_t leastLastByte = -1;  ///< a partial answer must reach this byte (or the end); -1 any
    int64_t plannedTotal = -1;   ///< the remote file's size in the plan; -1 unknown
    bool sentIfRange = false;    ///< the request carried "If-Range"
    /// The validators the server gave for the planned version, as sent
    /// (quotes and "W/" kept); empty: none to compare.
    std::string planETag;
    std::string planLastModified;
};

/// The verdict on an answer: without a failure its body goes into the download.
struct CAnswerVerdict {
    std::optional<CExchangeFailure> failure;
    std::wstring message;
    /// Bytes at the body's start that come before the first byte wanted:
    /// a whole answer of the planned version to a request from further on.
    int64_t skip = 0;
};

/// Accepts a 200 or 206 of the planned version whose bytes reach the first
/// byte wanted. Another version (-10622, not retried): an ETag other than
/// the plan's (weak or strong; a missing one too), a Last-Modified other
/// than the plan's (a missing one only when no ETag or "If-Range" vouched
/// for the version), a "Content-Range" total or a 200's "Content-Length"
/// other than the planned size, a 200 of unknown length when the plan knows
/// the size (unless a validator confirms the version: then retried), and a
/// 200 to an "If-Range" request when the plan has no validator, and a 416
/// whose "Content-Range: bytes */N" names another size than the planned one. -12000
/// minus the status (retried; 403, 429 and 503 wait for a free slot, since
/// the server already answered this address): other statuses, a 206
/// without a readable "Content-Range", one that starts elsewhere or ends
/// before `leastLastByte` and the file's end, a body in a transfer coding
/// other than chunked, and a 200 to a request from further on when no
/// validator confirms its version. A 200 that the validators confirm is read
/// from the first byte wanted (`skip`).
CAnswerVerdict CheckAnswer(const Poco::Net::HTTPResponse& response, const CAskedRange& asked);

/// The failure of an answer whose status (or form) a download cannot use:
/// -12000 minus the status, tried again; 403, 429 and 503 wait for a free slot.
CExchangeFailure RefusedAnswer(int status);

}  // namespace downloader
