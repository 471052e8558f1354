#include "downloader/layout/PartitionPlan.h"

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
    pieces.back().length += remainder;
    return pieces;
}

}  // namespace downloader
