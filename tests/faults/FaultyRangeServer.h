// An HTTP server whose ranged answers go wrong in a chosen way for the first
// attempts of every segment, and that checks each retry against what the
// earlier attempts really delivered.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "tests/support/TestHttpServer.h"

namespace faultstest {

/// One ranged request of a worker: the bytes it asks for and which attempt of
/// its segment it is (the segment is known by the range's last byte).
struct RangedAsk {
    std::uint64_t first = 0;  ///< first byte asked for
    std::uint64_t last = 0;   ///< last byte asked for (inclusive)
    int attempt = 0;          ///< 0 for the segment's first request
};

/// What a fault makes of a ranged answer: the response and how many of the
/// asked bytes, counted from `first`, really reached the client.
struct FaultyAnswer {
    testsupport::Response response;
    std::uint64_t delivered = 0;
};

/// Turns the correct answer of a request into a faulty one; `slice` is the
/// asked part of the body, `random` a seeded generator.
using Fault = std::function<FaultyAnswer(const RangedAsk& ask, const std::string& body,
                                         std::mt19937& random)>;

/// Serves `body` at one path. The probe's two-byte request is answered
/// correctly; a worker's request is answered by the fault while its segment
/// has had fewer than `faultyAttempts` requests, correctly afterwards.
class FaultyRangeServer {
public:
    /// Serves `body` at `path`, faulting the first `faultyAttempts` requests
    /// of every segment (a negative count faults every request).
    FaultyRangeServer(const std::string& path, std::string body, Fault fault, int faultyAttempts,
                      std::uint32_t seed);

    /// The address of the served file.
    std::string Url() const;
    /// Faulty answers sent so far.
    int FaultsSent();
    /// Retries that asked for bytes beyond what earlier attempts of their
    /// segment delivered: each one would leave a gap in the file.
    int RetriesPastDelivered();
    /// The server itself, for its request log.
    testsupport::TestHttpServer& Server() { return server_; }

    /// The asked part of `body` as a correct 206 answer.
    static testsupport::Response Slice(const RangedAsk& ask, const std::string& body);

private:
    std::optional<testsupport::Response> Answer(const testsupport::RecordedRequest& request);

    struct SegmentLog {
        int requests = 0;
        std::uint64_t reached = 0;  // the furthest byte an answer delivered
    };

    testsupport::TestHttpServer server_;
    std::string path_;
    std::string body_;
    Fault fault_;
    int faultyAttempts_;
    std::mutex mutex_;  // guards everything below; hooks run on connection threads
    std::mt19937 random_;
    std::map<std::uint64_t, SegmentLog> segments_;
    int faultsSent_ = 0;
    int retriesPastDelivered_ = 0;
};

/// One record of a segment header file as stored on disk.
struct SegmentRecord {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t progress = -1;
};

/// The records of a segment header file, read from its bytes; throws
/// std::runtime_error when the file cannot be read.
std::vector<SegmentRecord> ReadSegmentRecords(const std::string& headerPath);

}  // namespace faultstest
