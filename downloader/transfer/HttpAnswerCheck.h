// Whether an HTTP answer may feed a worker's segment: its status, its
// "Content-Range" and "Content-Length", and the validators of the plan.
#pragma once

#include <cstdint>
#include <string>

namespace Poco::Net {
class HTTPResponse;
}

namespace downloader {

/// What the worker asked for, and what its plan knows of the remote file.
struct CAskedRange {
    std::string method;         ///< "GET", "HEAD" or "POST"
    int64_t firstByte = 0;      ///< remote position of the first byte wanted
    int64_t plannedTotal = -1;  ///< the remote file's size in the plan; -1 unknown
    bool sentIfRange = false;   ///< the request carried "If-Range"
    /// The plan's validator (an "If-Range" value) that an answer asked for
    /// without "If-Range" must carry; empty: none to compare.
    std::string planValidator;
};

/// The verdict on an answer: code 0 lets its body into the segment.
struct CAnswerVerdict {
    int32_t code = 0;
    std::wstring message;
};

/// Accepts a 200 or 206 whose bytes are the plan's, starting at the first
/// byte wanted. -12000 minus the status (retried) for other statuses, for an
/// answer that starts elsewhere, for a 206 without a readable
/// "Content-Range" and for a body in a transfer coding other than chunked;
/// -10622 (another version of the file, not retried) for a 200 to an
/// "If-Range" request, for a "Content-Range" total or a 200's
/// "Content-Length" other than the planned size, and for a 200 of unknown
/// length when the plan knows the size, and for an answer without the plan's
/// validator when one is to be compared (an ETag, or else the Last-Modified
/// date, as sent).
CAnswerVerdict CheckAnswer(const Poco::Net::HTTPResponse& response, const CAskedRange& asked);

}  // namespace downloader
