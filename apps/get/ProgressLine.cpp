/*
 * Builds one line of text from byte counts and fits it to a width. Update appends to the sample
 * queue and trims it, and Rate then reads only the queue's two ends, so the rate belongs to the
 * sample just added. TakeTurn keeps separate state and is not consulted by Update: the caller asks
 * it first. Nothing here locks, so callers on several threads must serialise their calls.
 */
#include "apps/get/ProgressLine.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/SizeText.h"

namespace tessaryget {

CProgressLine::CProgressLine(std::chrono::milliseconds interval, std::chrono::milliseconds window)
    : interval_(interval), window_(window) {}

// `drawn_` lets the first call through whatever the clock says. A refused call leaves `lastDrawn_`
// alone: with 250 ms, a grant at 0 is followed by a refusal at 200 and a grant at 250.
bool CProgressLine::TakeTurn(Clock::time_point now) {
    if (drawn_ && now - lastDrawn_ < interval_) return false;
    drawn_ = true;
    lastDrawn_ = now;
    return true;
}

namespace {

/// Columns `text` takes: one per UTF-8 character (wide characters aside).
size_t Columns(const std::string& text) {
    size_t columns = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and add nothing, so a two-byte "é" counts as
    // one column.
    for (const char c : text) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return columns;
}

/// `name` cut to `columns` with its end kept ("…" marks the cut).
std::string Shortened(const std::string& name, size_t columns) {
    if (Columns(name) <= columns) return name;
    if (columns == 0) return {};
    std::string tail;
    size_t kept = 0;
    // `kept + 1` reserves a column for the ellipsis: "abcdef" in 4 columns becomes "…def".
    for (size_t at = name.size(); at > 0 && kept + 1 < columns;) {
        // Walks back to the character's lead byte, so a multi-byte character is taken whole or not
        // at all.
        size_t start = at - 1;
        while (start > 0 && (static_cast<unsigned char>(name[start]) & 0xC0) == 0x80) --start;
        tail.insert(0, name, start, at - start);
        at = start;
        ++kept;
    }
    return "\u2026" + tail;
}

}  // namespace

std::string CProgressLine::Update(const std::string& name, int64_t downloaded, int64_t total,
                                  int32_t connections, Clock::time_point now, size_t width,
                                  int32_t sources) {
    // A task that restarts its count (a resumed segment) must not leave a
    // negative rate behind.
    if (!samples_.empty() && downloaded < samples_.back().downloaded) samples_.clear();
    // The front sample goes only once the one after it is a full window old. With a 3 s window and
    // samples at 0 to 4 s, the one at 0 goes and the rate spans 1 to 4. Two samples stay even
    // after a long pause, so a rate can still be had.
    samples_.push_back({now, downloaded});
    while (samples_.size() > 2 && now - samples_[1].time >= window_) samples_.pop_front();

    // The fields, most needed first.
    std::vector<std::string> fields;
    if (total > 0) {
        char percent[16];
        // Padded to six columns up to 100.0%, the width of the "?%" text below, so the fields
        // after it do not shift.
        std::snprintf(percent, sizeof percent, "%5.1f%%",
                      100.0 * static_cast<double>(downloaded) / static_cast<double>(total));
        fields.push_back(percent);
    } else {
        fields.push_back("    ?%");
    }
    const auto rate = Rate();
    if (rate) fields.push_back(common::ByteSizeText(*rate) + "/s");
    // The test for a positive rate keeps a stalled download from dividing by zero. Adding 0.5
    // rounds to the nearest second.
    if (rate && total > 0 && *rate > 0)
        fields.push_back("left " + common::DurationText(static_cast<int64_t>(
                                       static_cast<double>(total - downloaded) / *rate + 0.5)));
    fields.push_back(total > 0 ? common::ByteSizeText(static_cast<double>(downloaded)) + " / " +
                                     common::ByteSizeText(static_cast<double>(total))
                               : common::ByteSizeText(static_cast<double>(downloaded)));
    fields.push_back(std::to_string(connections) +
                     (connections == 1 ? " connection" : " connections"));
    if (sources > 1) fields.push_back(std::to_string(sources) + " sources");

    const auto join = [&](size_t count) {
        std::string line;
        for (size_t i = 0; i < count; ++i) line += "  " + fields[i];
        return line;
    };
    size_t count = fields.size();
    // The name keeps at least a few columns before the fields give way.
    constexpr size_t kShortestName = 12;
    // Fields leave from the end, and the first one stays. A long name counts as 12 columns here: a
    // 30-column name beside 28 columns of fields fits a width of 40, and is then shortened to the
    // 12 left.
    while (width > 0 && count > 1 &&
           Columns(join(count)) + std::min(Columns(name), kShortestName) > width)
        --count;
    const std::string rest = join(count);
    if (width == 0) return name + rest;
    const size_t room = width > Columns(rest) ? width - Columns(rest) : 0;
    return Shortened(name, room) + rest;
}

// Averages over the queue's ends; samples with the same time give no rate instead of a division by
// zero.
std::optional<double> CProgressLine::Rate() const {
    if (samples_.size() < 2) return std::nullopt;
    const double seconds =
        std::chrono::duration<double>(samples_.back().time - samples_.front().time).count();
    if (seconds <= 0) return std::nullopt;
    return static_cast<double>(samples_.back().downloaded - samples_.front().downloaded) / seconds;
}

}  // namespace tessaryget
