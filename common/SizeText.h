// Byte counts and durations as people read them on a progress line.
#pragma once

#include <cstdint>
#include <string>

namespace common {

/// "512 B", "1.50 KiB", "12.0 MiB", "1.00 GiB" (units of 1024).
std::string ByteSizeText(double bytes);

/// "0:07", "12:03", "1:02:03"; "--:--" for a negative count.
std::string DurationText(int64_t seconds);

}  // namespace common
