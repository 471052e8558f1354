/*
 * Divides a size into pieces and limits their number by a smallest size, using integer arithmetic
 * alone.
 */
#include "downloader/layout/PartitionPlan.h"

#include <algorithm>
#include <cstddef>

namespace downloader {

std::vector<CPlanPiece> PartitionPlan(int64_t size, int32_t count) {
    std::vector<CPlanPiece> pieces;
    if (count < 1) return pieces;
    const int64_t quotient = size / count;
    const int64_t remainder = size % count;
    pieces.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        pieces.push_back({i * quotient, quotient});
    }
    // For 10 bytes in 3 pieces the lengths are 3, 3 and 3 + 1 = 4.
    pieces.back().length += remainder;
    return pieces;
}

int32_t SegmentCountFor(int64_t size, int32_t connections, int64_t smallestSegment) {
    if (smallestSegment <= 0 || size < 0) return connections;
    // A size below smallestSegment divides to 0 and is raised to 1.
    const int64_t fitting = std::max<int64_t>(size / smallestSegment, 1);
    return static_cast<int32_t>(std::min<int64_t>(connections, fitting));
}

}  // namespace downloader
