#include "apps/get/Units.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace tessaryget {
namespace {

/// A plain decimal ("12", "1.5"; no sign, exponent or hex) and the unit after it.
std::optional<std::pair<double, std::string>> SplitNumber(const std::string& text) {
    const size_t end = text.find_first_not_of("0123456789.");
    const std::string number = text.substr(0, end);
    if (number.empty() || number.front() == '.' || number.back() == '.' ||
        number.find('.') != number.rfind('.'))
        return std::nullopt;
    double value = 0;
    const auto [last, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || last != number.data() + number.size()) return std::nullopt;
    std::string unit = end == std::string::npos ? std::string() : text.substr(end);
    for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::pair{value, unit};
}

}  // namespace

std::optional<int32_t> ParseDurationMs(const std::string& text) {
    const auto split = SplitNumber(text);
    if (!split) return std::nullopt;
    const auto& [value, unit] = *split;
    double factor = 0;
    if (unit.empty() || unit == "s")
        factor = 1000;
    else if (unit == "ms")
        factor = 1;
    else if (unit == "m")
        factor = 60000;
    else
        return std::nullopt;
    const double ms = std::round(value * factor);
    if (ms > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(ms);
}

std::optional<double> ParseRateKiB(const std::string& text) {
    const auto split = SplitNumber(text);
    if (!split) return std::nullopt;
    auto [value, unit] = *split;
    // "1M/s" and "1MiB" say the same as "1M".
    if (unit.size() >= 2 && unit.compare(unit.size() - 2, 2, "/s") == 0)
        unit.resize(unit.size() - 2);
    double factor = 0;
    if (unit.empty() || unit == "k" || unit == "kib")
        factor = 1;
    else if (unit == "m" || unit == "mib")
        factor = 1024;
    else
        return std::nullopt;
    const double kib = value * factor;
    if (kib > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return kib;
}

std::optional<int64_t> ParseSizeBytes(const std::string& text) {
    const auto split = SplitNumber(text);
    if (!split) return std::nullopt;
    const auto& [value, unit] = *split;
    double factor = 0;
    if (unit.empty())
        factor = 1;
    else if (unit == "k")
        factor = 1024.0;
    else if (unit == "m")
        factor = 1024.0 * 1024;
    else if (unit == "g")
        factor = 1024.0 * 1024 * 1024;
    else
        return std::nullopt;
    const double bytes = std::floor(value * factor);
    if (bytes < 1 || bytes > static_cast<double>(int64_t{1} << 62)) return std::nullopt;
    return static_cast<int64_t>(bytes);
}

}  // namespace tessaryget
