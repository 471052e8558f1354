#include "downloader/transfer/HttpAnswerCheck.h"

#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>

#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/probe/HttpFields.h"

namespace downloader {
namespace {

namespace code = common::code;

CAnswerVerdict Refused(int status, const std::string& reason = {}) {
    return {code::HttpStatus(status), reason.empty()
                                          ? L"Http error response"
                                          : L"Http error response: " + common::FromUtf8(reason)};
}

CAnswerVerdict AnotherVersion(const std::string& reason) {
    return {code::kRemoteChanged,
            L"The file on the server has changed: " + common::FromUtf8(reason)};
}

CAnswerVerdict CheckWholeAnswer(const CBodyFraming& framing, const CAskedRange& asked) {
    if (asked.sentIfRange) return AnotherVersion("the whole file came for an If-Range request");
    if (framing.kind == CBodyFraming::Kind::kLength && asked.plannedTotal >= 0 &&
        framing.length != asked.plannedTotal) {
        return AnotherVersion("Content-Length " + std::to_string(framing.length) + ", planned " +
                              std::to_string(asked.plannedTotal));
    }
    // Chunks or a close give no size: nothing confirms that these are the
    // planned file's bytes, and a cut at the planned size would pass for it.
    if (framing.kind != CBodyFraming::Kind::kLength && asked.plannedTotal >= 0) {
        return AnotherVersion("a whole answer of unknown length, planned " +
                              std::to_string(asked.plannedTotal));
    }
    // The whole resource starts at its first byte.
    if (asked.firstByte != 0) return Refused(Poco::Net::HTTPResponse::HTTP_OK);
    return {};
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
    return {};
}

// An "If-Range" value is a strong ETag (quoted) or a date.
bool CarriesValidator(const Poco::Net::HTTPResponse& response, const std::string& validator) {
    const bool etag = !validator.empty() && validator.front() == '"';
    return response.get(etag ? "ETag" : "Last-Modified", "") == validator;
}

}  // namespace

CAnswerVerdict CheckAnswer(const Poco::Net::HTTPResponse& response, const CAskedRange& asked) {
    const int status = response.getStatus();
    if (status != Poco::Net::HTTPResponse::HTTP_OK &&
        status != Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT) {
        return Refused(status);
    }
    if (!asked.planValidator.empty() && !CarriesValidator(response, asked.planValidator)) {
        return AnotherVersion("the answer does not carry the planned validator " +
                              asked.planValidator);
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
