/*
 * Converts a server's "Retry-After" into bounded milliseconds and combines it with the configured
 * interval.
 */
#include "downloader/protocol/RetryWait.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/NumberParser.h>

#include <algorithm>
#include <string>

namespace downloader {

int32_t RetryAfterMs(const Poco::Net::HTTPResponse& response) {
    const std::string value = response.get("Retry-After", "");
    int seconds = 0;
    if (Poco::NumberParser::tryParse(value, seconds)) {
        // Capped in seconds before multiplying, so the product cannot overflow: 120 becomes 30,
        // then 30000.
        return seconds > 0 ? std::min(seconds, kMaxServerRetryWaitMs / 1000) * 1000 : 0;
    }
    Poco::DateTime when;
    int zone = 0;
    if (!Poco::DateTimeParser::tryParse(Poco::DateTimeFormat::HTTP_FORMAT, value, when, zone)) {
        return 0;
    }
    const Poco::Timespan wait = when - Poco::DateTime();
    // A date already past gives 0, and a distant one the maximum.
    return static_cast<int32_t>(
        std::clamp<Poco::Timespan::TimeDiff>(wait.totalMilliseconds(), 0, kMaxServerRetryWaitMs));
}

// Only the server's wait is capped, never `retryInterval`. With an interval of 200 and no server
// wait, a refused slot gives 500.
int32_t RetryWaitMs(int32_t retryInterval, bool waitsForSlot, int32_t serverWaitMs) {
    if (!waitsForSlot) return retryInterval;
    const int32_t serverWait = serverWaitMs > 0 ? serverWaitMs : kConnectionLimitWaitMs;
    return std::max(retryInterval, std::min(serverWait, kMaxServerRetryWaitMs));
}

}  // namespace downloader
