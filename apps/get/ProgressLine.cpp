#include "apps/get/ProgressLine.h"

#include <cstdio>

namespace tessaryget {

CProgressLine::CProgressLine(std::chrono::milliseconds interval, std::chrono::milliseconds window)
    : interval_(interval), window_(window) {}

bool CProgressLine::TakeTurn(Clock::time_point now) {
    if (drawn_ && now - lastDrawn_ < interval_) return false;
    drawn_ = true;
    lastDrawn_ = now;
    return true;
}

std::string CProgressLine::Update(int64_t downloaded, int64_t total, int32_t connections,
                                  Clock::time_point now) {
    // A task that restarts its count (a resumed segment) must not leave a
    // negative rate behind.
    if (!samples_.empty() && downloaded < samples_.back().downloaded) samples_.clear();
    samples_.push_back({now, downloaded});
    while (samples_.size() > 2 && now - samples_[1].time >= window_) samples_.pop_front();

    const double rate = Rate();
    std::string line;
    if (total > 0) {
        char percent[16];
        std::snprintf(percent, sizeof percent, "%5.1f%%",
                      100.0 * static_cast<double>(downloaded) / static_cast<double>(total));
        line = std::string(percent) + "  " + FormatBytes(static_cast<double>(downloaded)) + " / " +
               FormatBytes(static_cast<double>(total));
    } else {
        line = "    ?%  " + FormatBytes(static_cast<double>(downloaded));
    }
    line += "  " + FormatBytes(rate) + "/s";
    const int64_t left = total - downloaded;
    const int64_t seconds =
        total > 0 && rate > 0 ? static_cast<int64_t>(static_cast<double>(left) / rate + 0.5) : -1;
    line += "  left " + FormatDuration(seconds);
    line +=
        "  " + std::to_string(connections) + (connections == 1 ? " connection" : " connections");
    return line;
}

double CProgressLine::Rate() const {
    if (samples_.size() < 2) return 0.0;
    const double seconds =
        std::chrono::duration<double>(samples_.back().time - samples_.front().time).count();
    if (seconds <= 0) return 0.0;
    return static_cast<double>(samples_.back().downloaded - samples_.front().downloaded) / seconds;
}

std::string CProgressLine::FormatBytes(double bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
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

std::string CProgressLine::FormatDuration(int64_t seconds) {
    if (seconds < 0) return "--:--";
    char text[32];
    if (seconds >= 3600)
        std::snprintf(
            text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
            static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    return text;
}

}  // namespace tessaryget
