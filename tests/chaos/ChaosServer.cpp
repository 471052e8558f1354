/*
 * Runs a test server, HTTP or FTP, that answers from a scenario's list of faults. An HTTP request
 * passes through OnConnection, which counts it and may reset it; AnswerHttp then takes the next
 * fault and content from NextAnswer, builds the correct answer and spoils it, and habits_ shapes
 * the result last. An FTP transfer takes a shorter path through AnswerFtp and FtpFault. StartRun
 * moves the content on between runs, and Heal switches the faults off. The run, the content in
 * use, the answer count and the log change under mutex_, which is not recursive, so code that
 * holds it must not call Log or NextAnswer.
 */
#include "tests/chaos/ChaosServer.h"

#include <algorithm>
#include <cstdio>

#include "tests/chaos/BodyFraming.h"

namespace chaostest {
namespace {

constexpr const char* kPath = "/f.bin";
constexpr std::chrono::milliseconds kFtpStall{1000};
constexpr const char* kRestRefusal = "502 Command not implemented.";

/// The bytes a "Range" header asks for: first and last, clipped to the file.
/// nullopt for none or another form (the whole file); a first byte beyond
/// the file is returned as is (unsatisfiable).
std::optional<std::pair<std::uint64_t, std::uint64_t>> AskedRange(
    const testsupport::RecordedRequest& request, std::uint64_t size) {
    const auto header = request.Header("Range");
    if (!header) return std::nullopt;
    unsigned long long first = 0;
    unsigned long long last = 0;
    // For a file of 1000 bytes, "bytes=200-" gives 200 to 999 and "bytes=200-5000" is clipped to
    // the same. "bytes=300-200" is ignored and gets the whole file, while "bytes=1500-" keeps its
    // first byte, which PutBytes answers with 416.
    const int fields = std::sscanf(header->c_str(), "bytes=%llu-%llu", &first, &last);
    if (fields < 1) return std::nullopt;
    if (fields == 2 && last < first) return std::nullopt;
    // An empty file has no last byte, and size - 1 would wrap around. The 0 used instead does no
    // harm, since PutBytes refuses a range on an empty file.
    if (fields < 2 || last >= size) last = size == 0 ? 0 : size - 1;
    return std::make_pair(std::uint64_t{first}, std::uint64_t{last});
}

std::string ContentRange(std::uint64_t first, std::uint64_t last, std::uint64_t total) {
    return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
           std::to_string(total);
}

/// The asked bytes as the body with their Content-Range, all of `bytes`
/// without a range, or 416 for a range that starts past the end.
void PutBytes(testsupport::Response& response, const std::string& bytes,
              const std::optional<std::pair<std::uint64_t, std::uint64_t>>& range) {
    // This test must come first: substr throws for a start beyond the end of the string.
    if (range && range->first >= bytes.size()) {
        response.status = 416;
        response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(bytes.size()));
        return;
    }
    if (range) {
        // Both ends are inclusive, so 200 to 299 is 100 bytes.
        response.body = bytes.substr(range->first, range->second - range->first + 1);
        response.contentRange = ContentRange(range->first, range->second, bytes.size());
    } else {
        response.body = bytes;
    }
}

/// True when the answer sends body bytes.
bool CarriesBody(const testsupport::RecordedRequest& request,
                 const testsupport::Response& response) {
    return request.method != "HEAD" && (response.status == 200 || response.status == 206) &&
           !response.body.empty();
}

/// What was asked, for the log: the method, the range and the validator,
/// and which request it is on which connection.
std::string Asked(const testsupport::RecordedRequest& request, int number) {
    return request.method + " " + request.Header("Range").value_or("(no range)") +
           (request.HasHeader("If-Range") ? " If-Range " + *request.Header("If-Range") : "") +
           " [connection " + std::to_string(request.connection) + ", request " +
           std::to_string(number) + "]";
}

/// An answer whose body goes out exactly as framed here, ended by the close.
void SendFramed(testsupport::Response& response, std::string framed, const std::string& coding) {
    response.body = std::move(framed);
    // The body already holds its own framing, so the server must not add chunks or a length of its
    // own.
    response.chunked = false;
    response.omitContentLength = true;
    response.headers.emplace_back("Transfer-Encoding", coding);
}

}  // namespace

// remote_ and habits_ are built from the member scenario_, not from the parameter, so scenario_
// has to be declared ahead of them in the class. Only one of ftp_ and http_ is created, and other
// methods tell the two modes apart by which one is set.
ChaosServer::ChaosServer(const Scenario& scenario)
    : scenario_(scenario), remote_(scenario_), habits_(scenario_) {
    if (scenario_.ftp) {
        ftp_ = std::make_unique<testsupport::TestFtpServer>();
        ftp_->SetRateLimit(scenario_.rateLimit);
        if (!scenario_.ranges) ftp_->SetRestReply(kRestRefusal);
        // The file is in place before the hook is installed, so the hook does not run for a file
        // whose size reply has not been settled.
        PublishFtp();
        ftp_->SetRetrieveHook(
            [this](std::uint64_t offset, std::uint64_t size) { return AnswerFtp(offset, size); });
        return;
    }
    http_ = std::make_unique<testsupport::TestHttpServer>();
    if (scenario_.idleCloseMs > 0)
        http_->SetIdleTimeout(std::chrono::milliseconds(scenario_.idleCloseMs));
    testsupport::Route route;
    route.hook = [this](const testsupport::RecordedRequest& request) {
        return OnConnection(request, "",
                            [&](const std::string& asked) { return AnswerHttp(request, asked); });
    };
    http_->AddRoute(kPath, route);
}

std::string ChaosServer::Url() const { return ftp_ ? ftp_->Url(kPath) : http_->Url(kPath); }

// Needs an HTTP scenario, as http_ is null for FTP. Requests for this file are logged and subject
// to the connection habits, but they do not go through NextAnswer, so they neither use up a fault
// nor move the content on.
std::string ChaosServer::AddPlainFile(const std::string& path, std::string bytes) {
    testsupport::Route route;
    route.hook = [this, path,
                  bytes = std::move(bytes)](const testsupport::RecordedRequest& request) {
        return OnConnection(request, path + " ", [&](const std::string& asked) {
            Log(asked + " -> ok");
            testsupport::Response response;
            response.rateLimit = scenario_.rateLimit;
            response.closeAfter = scenario_.connectionClose;
            response.headers.emplace_back("Accept-Ranges", "bytes");
            PutBytes(response, bytes,
                     request.method == "GET" ? AskedRange(request, bytes.size()) : std::nullopt);
            return response;
        });
    };
    http_->AddRoute(path, route);
    return http_->Url(path);
}

void ChaosServer::StartRun(int run) {
    std::lock_guard<std::mutex> lock(mutex_);
    run_ = run;
    current_ = remote_.CurrentAt(current_, run_, log_.size());
    // Kept so that ChangedDuringRun can tell whether a request has moved the content on since the
    // run began.
    runStartContent_ = current_;
    log_.push_back("(run " + std::to_string(run) + ", content " + std::to_string(current_) + ")");
    // FTP gets its content for the whole run here, because NextAnswer moves current_ only for
    // HTTP.
    if (ftp_) {
        highestServed_ = current_;
        PublishFtp();
    }
}

void ChaosServer::Heal() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before PublishFtp, which reads it to go back to the true SIZE reply.
    healed_ = true;
    habits_.Heal();
    log_.push_back("(healed)");
    if (ftp_) {
        PublishFtp();
        // Lifts a refusal of REST that a kRestRefusedOn fault left behind. A scenario without
        // ranges keeps refusing even when healed, because that is how its server is, not a fault.
        if (scenario_.ranges) ftp_->SetRestReply(std::nullopt);
    }
}

bool ChaosServer::ChangedDuringRun() {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_ != runStartContent_;
}

std::string ChaosServer::CurrentBytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return remote_.Bytes(current_);
}

std::vector<std::string> ChaosServer::ServedContents() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> contents;
    // Takes in each content up to the highest one served, also those that were passed over: a
    // highest index of 2 gives three entries.
    for (std::size_t i = 0; i <= highestServed_; ++i) contents.push_back(remote_.Bytes(i));
    return contents;
}

bool ChaosServer::LooksCurrent(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i <= highestServed_; ++i) {
        // An older content counts as current when its size, ETag, Last-Modified and modified time
        // all equal those of the current one, since a client comparing these has no way to notice
        // the change. Its bytes may still differ.
        if (remote_.Bytes(i) == bytes && bytes.size() == remote_.Bytes(current_).size() &&
            remote_.ETag(i) == remote_.ETag(current_) &&
            remote_.LastModified(i) == remote_.LastModified(current_) &&
            remote_.ModifiedTime(i) == remote_.ModifiedTime(current_))
            return true;
    }
    return false;
}

std::vector<std::string> ChaosServer::AnswerLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

// Takes no lock itself: StartRun and Heal call it with mutex_ held, and the constructor calls it
// before the hook is installed.
void ChaosServer::PublishFtp() {
    const std::uint64_t size = remote_.Bytes(current_).size();
    ftp_->AddFile(kPath, remote_.Bytes(current_));
    ftp_->SetModifiedTime(remote_.ModifiedTime(current_));
    const SizeReply reply = healed_ ? SizeReply::kTrue : scenario_.sizeReply;
    // True when the SIZE reply names a length above zero. A refused SIZE leaves it false, and so
    // does a lie that takes the whole size away.
    sizeShown_ = reply == SizeReply::kLarger ||
                 (size > 0 && (reply == SizeReply::kTrue ||
                               (reply == SizeReply::kSmaller && size > scenario_.sizeLie)));
    // With 1000 bytes and a lie of 300, the smaller reply names 700 and the larger one 1300. The
    // min stops the unsigned subtraction from wrapping: 200 bytes with the same lie name 0.
    shownSize_ = reply == SizeReply::kSmaller  ? size - std::min(size, scenario_.sizeLie)
                 : reply == SizeReply::kLarger ? size + scenario_.sizeLie
                                               : size;
    switch (reply) {
        case SizeReply::kTrue:
            ftp_->SetSizeReply(std::nullopt);
            break;
        case SizeReply::kRefused550:
            ftp_->SetSizeReply("550 Could not get file size.");
            break;
        case SizeReply::kRefused500:
            ftp_->SetSizeReply("500 Unknown command.");
            break;
        case SizeReply::kRefused502:
            ftp_->SetSizeReply("502 Command not implemented.");
            break;
        case SizeReply::kSmaller:
        case SizeReply::kLarger:
            ftp_->SetSizeReply("213 " + std::to_string(shownSize_));
            break;
    }
}

void ChaosServer::Log(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes the lock itself; StartRun, Heal and NextAnswer already hold it and append to log_
    // directly.
    log_.push_back(line);
}

std::pair<Fault, std::size_t> ChaosServer::NextAnswer(const std::string& asked) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto& faults = scenario_.faults;
    // Counts on after healing too. A request that OnConnection resets does not get this far and so
    // leaves the next fault for the request after it.
    const std::size_t index = answers_++;
    Fault fault;
    if (!healed_ && index < faults.size()) {
        fault = faults[index];
    } else if (!healed_ && scenario_.faultsRepeat) {
        // With two faults, the third answer (index 2) starts again at the first one. A repeating
        // scenario must name at least one fault, as the index is taken modulo their number.
        fault = faults[index % faults.size()];
    }
    // FTP contents change only between runs: a data connection's file is
    // chosen before this hook runs.
    if (http_) current_ = remote_.CurrentAt(current_, run_, index + 1);
    highestServed_ = std::max(highestServed_, current_);
    log_.push_back(asked + " -> " + FaultName(fault.kind) + " (content " +
                   std::to_string(current_) + ")");
    // The fault and the content are returned as a pair taken under one lock, so a request on
    // another connection cannot change the content between the two.
    return {fault, current_};
}

std::uint64_t ChaosServer::LongerRangeEnd(const std::pair<std::uint64_t, std::uint64_t>& range,
                                          std::uint64_t size) const {
    const std::uint64_t shortest = scenario_.rangeHabits.shortestRange;
    // A shortest range of 0 turns the habit off. A start past the end is left alone for PutBytes
    // to refuse.
    if (shortest == 0 || range.first >= size) return range.second;
    // With a shortest range of 1000, a request for 100 to 199 of 5000 bytes is stretched to 1099,
    // and in a file of 800 bytes to 799. A range that is already longer keeps its end.
    return std::max(range.second, std::min(range.first + shortest, size) - 1);
}

testsupport::Response ChaosServer::CorrectHttpAnswer(const testsupport::RecordedRequest& request,
                                                     std::size_t content) {
    const std::string& bytes = remote_.Bytes(content);
    const RemoteVersion& version = remote_.Version(content);
    const std::string etag = remote_.ETag(content);
    const std::string lastModified = remote_.LastModified(content);
    testsupport::Response response;
    response.rateLimit = scenario_.rateLimit;
    response.closeAfter = scenario_.connectionClose;
    response.chunked = version.framing == Framing::kChunked;
    response.omitContentLength = version.framing == Framing::kToClose;
    if (!etag.empty()) response.headers.emplace_back("ETag", etag);
    if (!lastModified.empty()) response.headers.emplace_back("Last-Modified", lastModified);
    if (version.ranges) response.headers.emplace_back("Accept-Ranges", "bytes");

    // A validator in "If-Range" that is not this content's asks for all of
    // it, unless the server ignores "If-Range".
    const auto ifRange = request.Header("If-Range");
    // An absent or empty validator of the content does not match, so an If-Range header then
    // brings the whole file. A request without the header keeps its range.
    const bool rangeValid = !ifRange || scenario_.rangeHabits.ignoresIfRange ||
                            (!etag.empty() && *ifRange == etag) ||
                            (!lastModified.empty() && *ifRange == lastModified);
    auto range = version.ranges && rangeValid && request.method == "GET"
                     ? AskedRange(request, bytes.size())
                     : std::nullopt;
    // The end is moved before PutBytes runs, so the body and its Content-Range agree on the longer
    // range.
    if (range) range->second = LongerRangeEnd(*range, bytes.size());
    PutBytes(response, bytes, range);
    return response;
}

std::optional<testsupport::Response> ChaosServer::OnConnection(
    const testsupport::RecordedRequest& request, const std::string& what,
    const std::function<testsupport::Response(const std::string& asked)>& answer) {
    const int number = habits_.CountRequest(request.connection);
    const std::string asked = what + Asked(request, number);
    // Decided before the answer is built, so a reset connection uses up no fault and leaves the
    // content where it was.
    if (habits_.Resets(request.connection, number)) {
        Log(asked + " -> reset");
        testsupport::Response reset;
        reset.resetInstead = true;
        return reset;
    }
    testsupport::Response response = answer(asked);
    // Shaped last, so the habits work on the answer as the fault left it, and CarriesBody judges
    // the final status and body.
    habits_.Shape(request.connection, number, CarriesBody(request, response), response);
    return response;
}

testsupport::Response ChaosServer::AnswerHttp(const testsupport::RecordedRequest& request,
                                              const std::string& asked) {
    const auto [fault, content] = NextAnswer(asked);
    // Refused before the correct answer is built, so this fault applies to any method and range
    // alike.
    if (fault.kind == FaultKind::kUnavailable) return testsupport::Response::Status(503);
    testsupport::Response response = CorrectHttpAnswer(request, content);
    // There are no file bytes to spoil in a 416. The fault drawn for this request is used up all
    // the same.
    if (response.status == 416) return response;
    const std::string& bytes = remote_.Bytes(content);
    const std::uint64_t length = response.body.size();
    // A Content-Range marks an answer that holds just a part of the file; PutBytes sets it for
    // satisfied ranges only.
    const bool ranged = !response.contentRange.empty();

    switch (fault.kind) {
        case FaultKind::kNone:
            return response;
        case FaultKind::kDrop:
            // A body framed only by the close ends where the server closes:
            // a cut there is the end for any client, so it stalls instead.
            if (response.omitContentLength && !response.chunked && !ranged) {
                response.pause =
                    testsupport::Pause{Within(fault.at, length), testsupport::kForever};
                return response;
            }
            response.dropAfter = Within(fault.at, length);
            return response;
        case FaultKind::kStall:
            response.pause = testsupport::Pause{Within(fault.at, length), testsupport::kForever};
            return response;
        case FaultKind::kGzipChunked:
            // Compressed first and chunked second, the order in which the header lists the two
            // codings.
            SendFramed(response, Chunked(Gzipped(response.body)), "gzip, chunked");
            return response;
        case FaultKind::kIdentityChunked:
            SendFramed(response, Chunked(response.body), "identity, chunked");
            return response;
        case FaultKind::kUnknownCoding:
            // Without chunks, the end of this body is marked only by the close of the connection.
            SendFramed(response, Scrambled(response.body), "x-scramble");
            return response;
        case FaultKind::kLengthAndChunked:
            SendFramed(response, Chunked(response.body), "chunked");
            // Added after SendFramed, which keeps the server from writing a length of its own. The
            // chunks still carry the full body, so the two framings can name different lengths.
            response.headers.emplace_back("Content-Length",
                                          std::to_string(Within(fault.at, length)));
            return response;
        case FaultKind::kShortChunkSize:
            // At least 1, because an undercount of 0 would produce honest chunks.
            SendFramed(response, Chunked(response.body, 1 + Within(fault.at, 16)), "chunked");
            return response;
        default:
            break;
    }
    // The remaining faults spoil a ranged answer; an unranged request meets
    // a refusal in their place.
    if (!ranged) return testsupport::Response::Status(503);
    // A ranged answer exists only when AskedRange found a range in this same request, so the
    // optional holds a value here.
    const auto [first, last] = *AskedRange(request, bytes.size());
    switch (fault.kind) {
        case FaultKind::kWholeFileToRange:
            // The range is ignored: the whole file goes out and no Content-Range says which part
            // was asked for.
            response.body = bytes;
            response.contentRange.clear();
            return response;
        case FaultKind::kShiftedContentRange: {
            // Other first bytes than the body's, the length kept honest.
            const std::uint64_t shift = 1 + Within(fault.at, 100);
            // Moves the start down where there is room and up otherwise, since the unsigned
            // subtraction would wrap: a shift of 30 turns 500 into 470, but 10 into 40.
            const std::uint64_t named = first >= shift ? first - shift : first + shift;
            response.contentRange = ContentRange(named, named + length - 1, bytes.size());
            return response;
        }
        case FaultKind::kWrongTotal:
            response.contentRange =
                ContentRange(first, last, bytes.size() + 1 + Within(fault.at, 100));
            return response;
        case FaultKind::kNoContentRange:
            // Without Content-Range nothing says where the body starts: it
            // is the whole file, or starts a little before the asked bytes.
            response.status = 206;
            response.contentRange.clear();
            if (fault.at < 0.5 || first == 0) {
                response.body = bytes;
            } else {
                // The min stops at the start of the file: going back 80 bytes turns 500 into 420,
                // and 50 into 0. A range that starts at 0 has nothing before it and takes the
                // branch above.
                const std::uint64_t from = first - std::min(first, 1 + Within(fault.at, 100));
                response.body = bytes.substr(from, length);
            }
            return response;
        case FaultKind::kRangeBodyMismatch: {
            // The body runs on into the next bytes, or stops short, while
            // Content-Range names the asked bytes.
            const std::uint64_t by = 1 + Within(fault.at, 2000);
            if (last + 1 < bytes.size())
                response.body = bytes.substr(first, length + by);
            else
                response.body = bytes.substr(first, length - std::min(length - 1, by));
            return response;
        }
        default:
            return response;
    }
}

std::optional<testsupport::RetrieveFault> ChaosServer::AnswerFtp(std::uint64_t offset,
                                                                 std::uint64_t size) {
    std::optional<testsupport::RetrieveFault> answer = FtpFault(offset, size);
    // A refused transfer sends no data, so there is nothing for the habits to shape.
    if (answer && answer->refusal) return answer;
    // A transfer without a fault still needs an object for the habits to fill in.
    if (!answer) answer.emplace();
    habits_.ShapeTransfer(size - offset, *answer);
    return answer;
}

std::optional<testsupport::RetrieveFault> ChaosServer::FtpFault(std::uint64_t offset,
                                                                std::uint64_t size) {
    // Only the fault is used: the content was fixed when the run was published. Kinds that this
    // switch does not handle leave the transfer whole, though they are counted and logged like the
    // rest.
    const Fault fault = NextAnswer("RETR from " + std::to_string(offset)).first;
    // The cut and pause positions below count from the restart offset, not from the start of the
    // file.
    const std::uint64_t length = size - offset;
    testsupport::RetrieveFault answer;
    switch (fault.kind) {
        case FaultKind::kDrop:
            answer.dropAfter = Within(fault.at, length);
            return answer;
        case FaultKind::kDropThen226:
            answer.dropAfter = Within(fault.at, length);
            // A 226 after a cut ends a transfer of a size the client does
            // not know, or one cut where a lying SIZE said the file ends: no
            // client can tell it from the file's end, so it would only
            // measure the server's lie.
            if (sizeShown_ && offset + *answer.dropAfter != shownSize_)
                answer.endReply = "226 Transfer complete.";
            return answer;
        case FaultKind::kDropThenSilent:
            answer.dropAfter = Within(fault.at, length);
            answer.endReply = "";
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
        case FaultKind::kRestRefusedOn:
            // This transfer itself goes through unharmed; the REST commands after it are refused
            // until Heal lifts the refusal.
            ftp_->SetRestReply(kRestRefusal);
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

}  // namespace chaostest
