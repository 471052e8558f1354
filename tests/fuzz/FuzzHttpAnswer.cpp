// The check of an answer: the input's first bytes pick the plan (first byte
// wanted, planned size, whether "If-Range" went out, the plan's validators),
// the rest is the answer's head. Whatever the head says, an accepted answer
// must be a 200 or 206 of the planned version whose bytes are read from where
// they were asked.
#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "common/ResultCodes.h"
#include "downloader/protocol/HttpAnswerCheck.h"
#include "downloader/protocol/HttpFields.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    downloader::CAskedRange asked;
    asked.method = data[0] & 1 ? "GET" : "HEAD";
    asked.sentIfRange = data[0] & 2;
    if (data[0] & 4) asked.planETag = "\"v1\"";
    if (data[0] & 8) asked.planLastModified = "Sun, 06 Nov 1994 08:49:37 GMT";
    asked.firstByte = data[1] < 128 ? 0 : (data[1] - 127) * 100;
    asked.plannedTotal = data[2] < 16 ? -1 : data[2] * 1000;
    std::istringstream head(std::string(reinterpret_cast<const char*>(data) + 3, size - 3));
    Poco::Net::HTTPResponse response;
    try {
        response.read(head);
    } catch (const Poco::Exception&) {
        return 0;  // no head: the session refuses it before any check
    }

    const downloader::CAnswerVerdict verdict = downloader::CheckAnswer(response, asked);
    if (verdict.failure) {
        if (verdict.failure->code >= 0 || verdict.message.empty()) std::abort();
        return 0;
    }
    if (!asked.planETag.empty() && response.get("ETag", "") != asked.planETag) std::abort();
    const std::string date = response.get("Last-Modified", "");
    if (!date.empty() && !asked.planLastModified.empty() && date != asked.planLastModified) {
        std::abort();
    }
    const bool confirmed = !asked.planETag.empty() || !asked.planLastModified.empty();
    const downloader::CBodyFraming framing = downloader::BodyFramingOf(response, asked.method);
    if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK) {
        if ((asked.firstByte != 0 || asked.sentIfRange) && !confirmed) std::abort();
        if (verdict.skip != asked.firstByte) std::abort();
        if (framing.kind == downloader::CBodyFraming::Kind::kLength && asked.plannedTotal >= 0 &&
            framing.length != asked.plannedTotal) {
            std::abort();
        }
        return 0;
    }
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT) std::abort();
    const auto range = downloader::ParseContentRange(response.get("Content-Range", ""));
    if (!range || range->first != asked.firstByte || verdict.skip != 0) std::abort();
    if (range->total >= 0 && asked.plannedTotal >= 0 && range->total != asked.plannedTotal) {
        std::abort();
    }
    return 0;
}
