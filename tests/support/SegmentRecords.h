// Reads the progress the engine recorded for each segment from the segment
// header file it leaves beside an unfinished download.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

/// One segment record: [start, end) and the recorded progress (-1 when none).
struct SegmentRecord {
    int64_t start = 0;
    int64_t end = 0;
    int64_t progress = -1;

    /// Bytes of the segment recorded as on disk.
    int64_t Recorded() const { return progress < 0 ? 0 : progress - start; }
};

/// The records of the header file at `path`; empty when it is missing or
/// too short to hold its records.
std::vector<SegmentRecord> ReadSegmentRecords(const std::string& path);

/// The header file of a download whose target is `targetPath`.
std::string HeaderFileOf(const std::string& targetPath);

}  // namespace testsupport
