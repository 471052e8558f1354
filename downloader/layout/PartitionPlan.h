// The rule that cuts a byte count into the pieces of a plan.
#pragma once

#include <cstdint>
#include <vector>

namespace downloader {

/// One piece of a plan: where it starts and how many bytes it holds.
struct CPlanPiece {
    int64_t start;
    int64_t length;
    bool operator==(const CPlanPiece&) const = default;
};

/// Cuts `size` into `count` pieces of size / count bytes each, the remainder
/// going to the last piece, so they tile [0, size). A count below 1 gives no
/// pieces.
std::vector<CPlanPiece> PartitionPlan(int64_t size, int32_t count);

/// How many segments a file of `size` bytes gets for `connections`
/// connections when no segment should be smaller than `smallestSegment`
/// bytes: at most connections, at least 1. A smallestSegment of 0 or less
/// gives `connections` unchanged.
int32_t SegmentCountFor(int64_t size, int32_t connections, int64_t smallestSegment);

}  // namespace downloader
