/*
 * Formats byte counts and durations into a small local buffer and returns them as strings.
 */
#include "common/SizeText.h"

#include <cstdio>

namespace common {

std::string ByteSizeText(double bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    // 12582912 is divided twice and gives 12.0 MiB. Index 4 is the last unit, so larger counts
    // stay in TiB.
    while (bytes >= 1024.0 && unit < 4) {
        bytes /= 1024.0;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    else
        std::snprintf(text, sizeof text, bytes < 10.0 ? "%.2f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string DurationText(int64_t seconds) {
    if (seconds < 0) return "--:--";
    const auto hours = static_cast<long long>(seconds / 3600);
    // 3723 seconds are 62 whole minutes; 62 % 60 leaves 2 beside the hour, so the text is 1:02:03.
    const auto minutes = static_cast<long long>(seconds / 60 % 60);
    const auto rest = static_cast<long long>(seconds % 60);
    char text[32];
    if (hours > 0)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", hours, minutes, rest);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", minutes, rest);
    return text;
}

}  // namespace common
