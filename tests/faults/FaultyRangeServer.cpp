/*
 * Answers a worker's ranged requests through a route hook that may swap the right slice for a
 * faulty one. Each request is parsed, counted against its segment, checked for a gap and only then
 * handed to the fault, and what was delivered feeds the check of the next retry. A separate reader
 * loads segment records from a header file.
 */
#include "tests/faults/FaultyRangeServer.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace faultstest {
namespace {

// "bytes=A-B" as the workers send it; nullopt for any other form.
std::optional<std::pair<std::uint64_t, std::uint64_t>> ParseClosedRange(const std::string& text) {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    char tail = 0;
    // The trailing %c catches leftover text: "bytes=5-9" converts two fields, "bytes=5-9,20-29"
    // three and "bytes=5-" one, so only the first passes. Refusing last < first keeps last - first
    // + 1 from wrapping.
    if (std::sscanf(text.c_str(), "bytes=%lu-%lu%c", &first, &last, &tail) != 2 || last < first) {
        return std::nullopt;
    }
    return std::make_pair(first, last);
}

}  // namespace

FaultyRangeServer::FaultyRangeServer(const std::string& path, std::string body, Fault fault,
                                     int faultyAttempts, std::uint32_t seed)
    : path_(path),
      body_(std::move(body)),
      fault_(std::move(fault)),
      faultyAttempts_(faultyAttempts),
      random_(seed) {
    // The route goes in last, once the members its hook reads are built. The hook holds this, so
    // the object must stay at its address.
    testsupport::Route route = testsupport::Route::Bytes(body_);
    route.hook = [this](const testsupport::RecordedRequest& request) { return Answer(request); };
    server_.AddRoute(path_, route);
}

std::string FaultyRangeServer::Url() const { return server_.Url(path_); }

int FaultyRangeServer::FaultsSent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return faultsSent_;
}

int FaultyRangeServer::RetriesPastDelivered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return retriesPastDelivered_;
}

testsupport::Response FaultyRangeServer::Slice(const RangedAsk& ask, const std::string& body) {
    testsupport::Response response;
    response.body = body.substr(ask.first, ask.last - ask.first + 1);
    response.contentRange = "bytes " + std::to_string(ask.first) + "-" + std::to_string(ask.last) +
                            "/" + std::to_string(body.size());
    return response;
}

std::optional<testsupport::Response> FaultyRangeServer::Answer(
    const testsupport::RecordedRequest& request) {
    const auto rangeHeader = request.Header("Range");
    if (!rangeHeader || *rangeHeader == "bytes=0-1") return std::nullopt;  // the probe
    const auto range = ParseClosedRange(*rangeHeader);
    if (!range || range->second >= body_.size()) return std::nullopt;

    std::lock_guard<std::mutex> lock(mutex_);
    RangedAsk ask{range->first, range->second, 0};
    // A retry may move the first byte but keeps the last, so the last byte finds the segment
    // again.
    SegmentLog& segment = segments_[ask.last];
    ask.attempt = segment.requests++;
    if (ask.attempt == 0) {
        // The mark is one past the last delivered byte: if 100-199 delivers 40 bytes it becomes
        // 140, so a retry from 140 passes and one from 141 counts as a gap.
        segment.reached = ask.first;
    } else if (ask.first > segment.reached) {
        ++retriesPastDelivered_;
    }
    FaultyAnswer answer{Slice(ask, body_), ask.last - ask.first + 1};
    if (faultyAttempts_ < 0 || ask.attempt < faultyAttempts_) {
        // Runs under the lock because it draws from random_; a fault that called FaultsSent() here
        // would deadlock.
        answer = fault_(ask, body_, random_);
        ++faultsSent_;
    }
    // The maximum keeps an earlier or shorter retry from lowering the mark.
    segment.reached = std::max(segment.reached, ask.first + answer.delivered);
    return answer.response;
}

std::vector<SegmentRecord> ReadSegmentRecords(const std::string& headerPath) {
    constexpr std::size_t kCountOffset = 2060;
    constexpr std::size_t kRecordsOffset = 2064;
    std::ifstream file(headerPath, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    if (!file.good() && !file.eof()) throw std::runtime_error("cannot read " + headerPath);
    if (bytes.size() < kRecordsOffset) throw std::runtime_error("short header " + headerPath);
    std::int32_t count = 0;
    std::memcpy(&count, bytes.data() + kCountOffset, sizeof count);
    // Checked before anything is allocated: a count of 3 needs 2064 + 72 = 2136 bytes. Bytes after
    // the records are ignored.
    if (count < 0 || kRecordsOffset + 24 * static_cast<std::size_t>(count) > bytes.size()) {
        throw std::runtime_error("bad segment count in " + headerPath);
    }
    static_assert(sizeof(SegmentRecord) == 24);
    std::vector<SegmentRecord> records(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::memcpy(&records[i], bytes.data() + kRecordsOffset + 24 * i, 24);
    }
    return records;
}

}  // namespace faultstest
