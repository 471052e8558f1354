/*
 * Composes the failure sentences from a time-out, an attempt count or a host name, without any
 * state.
 */
#include "apps/get/FailureWords.h"

namespace tessaryget {
namespace {

/// "1 s", "1.5 s" or "500 ms": the time-out as the user would write it.
std::string DurationText(int32_t milliseconds) {
    if (milliseconds < 1000) return std::to_string(milliseconds) + " ms";
    std::string text = std::to_string(milliseconds / 1000);
    if (const int32_t rest = milliseconds % 1000; rest != 0) {
        // Adding 1000 keeps the leading zeros: 1050 ms leaves 50, "1050" is cut to "050" and
        // trimmed to "05", giving "1.05 s". The trimming stops in time because `rest` is not zero.
        std::string fraction = std::to_string(1000 + rest).substr(1);
        while (fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text + " s";
}

}  // namespace

std::string TimedOutText(int32_t timeoutMs, int32_t attempts, bool partialStays) {
    std::string text = "no data for " + DurationText(timeoutMs) + " (timed out, " +
                       std::to_string(attempts) + (attempts == 1 ? " attempt)" : " attempts)");
    if (partialStays) text += "; the partial download stays: run the same command again to resume";
    return text;
}

std::string HostUnknownText(const std::string& host) { return "cannot find the host " + host; }

}  // namespace tessaryget
