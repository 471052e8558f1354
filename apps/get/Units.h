// Option values with units: durations ("30", "500ms", "2s", "1.5m") and
// rates ("512", "1.5M", "1MiB/s").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessaryget {

/// A duration in milliseconds: a decimal number with "ms", "s" or "m"; a bare
/// number is seconds, as wget and aria2c read it. nullopt for anything else,
/// a negative value or one beyond 2^31-1 ms.
std::optional<int32_t> ParseDurationMs(const std::string& text);

/// A rate in KiB/s: a decimal number with "K" or "KiB" (KiB/s, also bare) or
/// "M" or "MiB" (MiB/s), either case, and an optional "/s" ("1M/s"). Zero
/// stands for no limit. nullopt for anything else or a negative number.
std::optional<double> ParseRateKiB(const std::string& text);

/// A size in bytes: a decimal number, bare (bytes) or with "K", "M" or "G"
/// (KiB, MiB, GiB), either case. nullopt for anything else, zero, or a size
/// beyond 2^62 bytes.
std::optional<int64_t> ParseSizeBytes(const std::string& text);

}  // namespace tessaryget
