// "Retry-After" on arbitrary text: the wait a server asks for is never
// negative and never beyond the engine's cap, and the wait before the next
// attempt keeps within its rule.
#include <Poco/Net/HTTPResponse.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/ResultCodes.h"
#include "downloader/protocol/RetryWait.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    std::int32_t interval = 0;
    std::memcpy(&interval, data, sizeof interval);
    interval = interval < 0 ? -(interval + 1) : interval;  // a configured wait is never negative
    Poco::Net::HTTPResponse response(Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
    response.set("Retry-After", std::string(reinterpret_cast<const char*>(data + 4), size - 4));

    const std::int32_t server = downloader::RetryAfterMs(response);
    if (server < 0 || server > downloader::kMaxServerRetryWaitMs) std::abort();
    const std::int32_t limited = downloader::RetryWaitMs(interval, true, server);
    if (limited < interval || limited < downloader::kConnectionLimitWaitMs) std::abort();
    if (limited > std::max(interval, downloader::kMaxServerRetryWaitMs)) std::abort();
    if (downloader::RetryWaitMs(interval, false, server) != interval) std::abort();
    return 0;
}
