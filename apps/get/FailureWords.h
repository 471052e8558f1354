// The words tessary-get gives a failure whose engine text would mislead: a
// server that went silent, a host name that does not exist.
#pragma once

#include <cstdint>
#include <string>

namespace tessaryget {

/// "no data for 1 s (timed out, 3 attempts)"; with `partialStays` the resume
/// advice follows. `timeoutMs` is the time-out each attempt waited.
std::string TimedOutText(int32_t timeoutMs, int32_t attempts, bool partialStays);

/// "cannot find the host NAME".
std::string HostUnknownText(const std::string& host);

}  // namespace tessaryget
