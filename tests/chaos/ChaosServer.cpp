#include "tests/chaos/ChaosServer.h"

#include <cmath>
#include <cstdio>

namespace chaostest {
namespace {

constexpr const char* kPath = "/f.bin";
constexpr std::chrono::milliseconds kFtpStall{1000};

/// The bytes a "Range" header asks for, clipped to the file; nullopt for
/// none, another form, or a start beyond the file (the route answers 416).
std::optional<std::pair<std::uint64_t, std::uint64_t>> AskedRange(
    const testsupport::RecordedRequest& request, std::uint64_t size) {
    const auto header = request.Header("Range");
    if (!header) return std::nullopt;
    unsigned long long first = 0;
    unsigned long long last = 0;
    const int fields = std::sscanf(header->c_str(), "bytes=%llu-%llu", &first, &last);
    if (fields < 1 || first >= size) return std::nullopt;
    if (fields < 2 || last >= size) last = size - 1;
    if (last < first) return std::nullopt;
    return std::make_pair(std::uint64_t{first}, std::uint64_t{last});
}

std::uint64_t Within(double at, std::uint64_t length) {
    return static_cast<std::uint64_t>(std::floor(at * static_cast<double>(length)));
}

std::string ContentRange(std::uint64_t first, std::uint64_t last, std::uint64_t total) {
    return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
           std::to_string(total);
}

}  // namespace

ChaosServer::ChaosServer(const Scenario& scenario, const std::string& body)
    : scenario_(scenario), body_(body) {
    if (scenario_.ftp) {
        ftp_ = std::make_unique<testsupport::TestFtpServer>();
        ftp_->AddFile(kPath, body_);
        ftp_->SetRateLimit(scenario_.rateLimit);
        if (!scenario_.ranges) ftp_->SetRestReply("502 Command not implemented.");
        if (!scenario_.sizeKnown) ftp_->SetSizeReply("550 Could not get file size.");
        ftp_->SetRetrieveHook(
            [this](std::uint64_t offset, std::uint64_t size) { return AnswerFtp(offset, size); });
        return;
    }
    http_ = std::make_unique<testsupport::TestHttpServer>();
    testsupport::Route route = testsupport::Route::Bytes(body_);
    route.ranges = scenario_.ranges;
    route.chunked = scenario_.chunked;
    route.rateLimit = scenario_.rateLimit;
    route.hook = [this](const testsupport::RecordedRequest& request) {
        return AnswerHttp(request);
    };
    http_->AddRoute(kPath, route);
}

std::string ChaosServer::Url() const { return ftp_ ? ftp_->Url(kPath) : http_->Url(kPath); }

void ChaosServer::Heal() {
    std::lock_guard<std::mutex> lock(mutex_);
    healed_ = true;
    log_.push_back("(healed)");
}

std::vector<std::string> ChaosServer::AnswerLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

Fault ChaosServer::NextFault(const std::string& asked) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto& faults = scenario_.faults;
    const std::size_t index = log_.size();
    Fault fault;
    if (!healed_ && index < faults.size()) {
        fault = faults[index];
    } else if (!healed_ && scenario_.faultsRepeat) {
        fault = faults[index % faults.size()];
    }
    log_.push_back(asked + " -> " + FaultName(fault.kind));
    return fault;
}

std::optional<testsupport::Response> ChaosServer::AnswerHttp(
    const testsupport::RecordedRequest& request) {
    const Fault fault =
        NextFault(request.method + " " + request.Header("Range").value_or("(no range)"));
    if (fault.kind == FaultKind::kNone) return std::nullopt;
    if (fault.kind == FaultKind::kUnavailable) return testsupport::Response::Status(503);

    // The correct answer, to be spoiled below.
    const std::uint64_t total = body_.size();
    const auto range = scenario_.ranges ? AskedRange(request, total) : std::nullopt;
    const std::uint64_t first = range ? range->first : 0;
    const std::uint64_t last = range ? range->second : 0;
    testsupport::Response response;
    response.chunked = scenario_.chunked;
    response.rateLimit = scenario_.rateLimit;
    if (range) {
        response.body = body_.substr(first, last - first + 1);
        response.contentRange = ContentRange(first, last, total);
        response.headers.emplace_back("Accept-Ranges", "bytes");
    } else {
        response.body = body_;
    }
    const std::uint64_t length = response.body.size();

    switch (fault.kind) {
        case FaultKind::kDrop:
            response.dropAfter = Within(fault.at, length);
            return response;
        case FaultKind::kStall:
            response.pause = testsupport::Pause{Within(fault.at, length), testsupport::kForever};
            return response;
        default:
            break;
    }
    // The remaining faults spoil a ranged answer; an unranged request meets
    // a refusal in their place.
    if (!range) return testsupport::Response::Status(503);
    switch (fault.kind) {
        case FaultKind::kWholeFileToRange:
            response.body = body_;
            response.contentRange.clear();
            response.headers.clear();
            return response;
        case FaultKind::kShiftedContentRange: {
            // Other first bytes than the body's, the length kept honest.
            const std::uint64_t shift = 1 + Within(fault.at, 100);
            const std::uint64_t named = first >= shift ? first - shift : first + shift;
            response.contentRange = ContentRange(named, named + length - 1, total);
            return response;
        }
        case FaultKind::kWrongTotal:
            response.contentRange = ContentRange(first, last, total + 1 + Within(fault.at, 100));
            return response;
        case FaultKind::kNoContentRange:
            response.status = 206;
            response.contentRange.clear();
            return response;
        default:
            return std::nullopt;
    }
}

std::optional<testsupport::RetrieveFault> ChaosServer::AnswerFtp(std::uint64_t offset,
                                                                 std::uint64_t size) {
    const Fault fault = NextFault("RETR from " + std::to_string(offset));
    const std::uint64_t length = size - offset;
    testsupport::RetrieveFault answer;
    switch (fault.kind) {
        case FaultKind::kDrop:
            answer.dropAfter = Within(fault.at, length);
            return answer;
        case FaultKind::kStall:
            // The FTP worker waits out its session's own 30 s time-out, not
            // the configured one, so an endless stall would cost that much:
            // a pause well beyond the configured time-out stands for it.
            answer.pause = testsupport::Pause{Within(fault.at, length), kFtpStall};
            return answer;
        case FaultKind::kUnavailable:
            answer.refusal = "450 Requested file action not taken.";
            return answer;
        default:
            return std::nullopt;
    }
}

}  // namespace chaostest
