#include "downloader/protocol/HttpAnswerCheck.h"

#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>

#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/protocol/HttpFields.h"

namespace downloader {
namespace {

namespace code = common::code;

CAnswerVerdict Refused(int status, const std::string& reason = {}) {
    return {RefusedAnswer(status), reason.empty()
                                       ? L"Http error response"
                                       : L"Http error response: " + common::FromUtf8(reason)};
}

CAnswerVerdict AnotherVersion(const std::string& reason) {
    // Fetching again would only fetch the other version again.
    return {CExchangeFailure{code::kRemoteChanged, CExchangeFailure::Action::kFatal},
            L"The file on the server has changed: " + common::FromUtf8(reason)};
}

std::string Described(const std::string& value) {
    return value.empty() ? "none" : "\"" + value + "\"";
}

bool PlanHasValidator(const CAskedRange& asked) {
    return !asked.planETag.empty() || !asked.planLastModified.empty();
}

// A server that ignores "If-Range" serves ranges of whatever it has now, so
// every answer must show the planned version itself. A 206 to "If-Range" may
// leave Last-Modified out (RFC 9110 §15.3.7); an ETag it must repeat.
CAnswerVerdict CheckVersion(const Poco::Net::HTTPResponse& response, const CAskedRange& asked) {
    if (!asked.planETag.empty()) {
        const std::string etag = response.get("ETag", "");
        if (etag != asked.planETag) {
            return AnotherVersion("ETag " + Described(etag) + ", planned " +
                                  Described(asked.planETag));
        }
    }
    if (!asked.planLastModified.empty()) {
        const std::string date = response.get("Last-Modified", "");
        const bool vouched = !asked.planETag.empty() || asked.sentIfRange;
        if (date != asked.planLastModified && (!date.empty() || !vouched)) {
            return AnotherVersion("Last-Modified " + Described(date) + ", planned " +
                                  Described(asked.planLastModified));
        }
    }
    return {};
}

CAnswerVerdict CheckWholeAnswer(const CBodyFraming& framing, const CAskedRange& asked) {
    const bool confirmed = PlanHasValidator(asked);
    if (asked.sentIfRange && !confirmed) {
        return AnotherVersion("the whole file came for an If-Range request");
    }
    if (framing.kind == CBodyFraming::Kind::kLength && asked.plannedTotal >= 0 &&
        framing.length != asked.plannedTotal) {
        return AnotherVersion("Content-Length " + std::to_string(framing.length) + ", planned " +
                              std::to_string(asked.plannedTotal));
    }
    // Chunks or a close give no size: a cut at the planned size would pass
    // for the planned file. Without a validator nothing else tells that
    // these are its bytes; with one, a retry may get the range.
    if (framing.kind != CBodyFraming::Kind::kLength && asked.plannedTotal >= 0) {
        const std::string reason =
            "a whole answer of unknown length, planned " + std::to_string(asked.plannedTotal);
        return confirmed ? Refused(Poco::Net::HTTPResponse::HTTP_OK, reason)
                         : AnotherVersion(reason);
    }
    if (asked.firstByte == 0) return {};
    // The server skipped the range once: the planned version is read from
    // the byte wanted. Without a validator nothing tells its version: retried.
    if (!confirmed) return Refused(Poco::Net::HTTPResponse::HTTP_OK);
    return {std::nullopt, {}, asked.firstByte};
}

CAnswerVerdict CheckPartialAnswer(const Poco::Net::HTTPResponse& response,
                                  const CAskedRange& asked) {
    const int status = Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT;
    const std::string text = response.get("Content-Range", "");
    // Refused like a wrong status: a retry may get a sound answer.
    if (text.empty()) return Refused(status, "partial answer without Content-Range");
    const auto range = ParseContentRange(text);
    if (!range) return Refused(status, "unreadable Content-Range " + text);
    if (range->total >= 0 && asked.plannedTotal >= 0 && range->total != asked.plannedTotal) {
        return AnotherVersion("Content-Range " + text + ", planned " +
                              std::to_string(asked.plannedTotal));
    }
    if (range->first != asked.firstByte) return Refused(status);
    // More than was asked is read as far as wanted; less than the bytes
    // wanted only when the file ends there.
    if (range->last < asked.leastLastByte && range->last + 1 != range->total) {
        return Refused(status, "Content-Range " + text + " ends before the bytes asked for");
    }
    return {};
}

// A 416 names the size the server has now ("bytes */N"): another size than
// the planned one is another version, which no retry of the range mends.
CAnswerVerdict CheckUnsatisfiedRange(const Poco::Net::HTTPResponse& response,
                                     const CAskedRange& asked) {
    const int status = Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE;
    const std::string text = response.get("Content-Range", "");
    const std::optional<int64_t> total = ParseUnsatisfiedRangeTotal(text);
    if (!total || asked.plannedTotal < 0 || *total == asked.plannedTotal) return Refused(status);
    return AnotherVersion("Content-Range " + text + ", planned " +
                          std::to_string(asked.plannedTotal));
}

}  // namespace

CExchangeFailure RefusedAnswer(int status) {
    const bool limit = status == 403 || status == 429 || status == 503;
    return {code::HttpStatus(status),
            limit ? CExchangeFailure::Action::kWaitForSlot : CExchangeFailure::Action::kRetry,
            status};
}

CAnswerVerdict CheckAnswer(const Poco::Net::HTTPResponse& response, const CAskedRange& asked) {
    const int status = response.getStatus();
    if (status == Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE) {
        return CheckUnsatisfiedRange(response, asked);
    }
    if (status != Poco::Net::HTTPResponse::HTTP_OK &&
        status != Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT) {
        return Refused(status);
    }
    if (CAnswerVerdict version = CheckVersion(response, asked); version.failure) {
        return version;
    }
    CBodyFraming framing;
    try {
        framing = BodyFramingOf(response, asked.method);
    } catch (const Poco::Net::HTTPException& e) {
        return Refused(status, e.message());
    }
    if (status == Poco::Net::HTTPResponse::HTTP_OK) return CheckWholeAnswer(framing, asked);
    return CheckPartialAnswer(response, asked);
}

}  // namespace downloader
