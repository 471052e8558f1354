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

}  // namespace downloader
