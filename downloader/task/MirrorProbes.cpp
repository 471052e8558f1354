/*
 * Asks several sources at once for a file's size and validators, and judges whether an answer fits
 * the planned download. Start hands the requests to pool jobs that draw indexes from one shared
 * counter; Wait draws from it too, then joins the jobs and returns the answers. MirrorDisagreement
 * checks one such answer against the plan.
 */
#include "downloader/task/MirrorProbes.h"

#include <algorithm>
#include <system_error>

#include "common/Log.h"
#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/protocol/ServerFileFactory.h"

namespace downloader {

CMirrorProbes::~CMirrorProbes() {
    // The jobs use this object's members, so they must end before those are destroyed.
    for (const auto& job : jobs_) job->Join();
}

void CMirrorProbes::Start(std::vector<CSourceRequest> requests) {
    requests_ = std::move(requests);
    // Sized before a job starts: the jobs then write to separate elements without a lock, and
    // nothing reallocates under them.
    answers_.assign(requests_.size(), {});
    next_ = 0;
    for (size_t i = 0; i < std::min(kAtOnce, requests_.size()); ++i) {
        auto job = std::make_unique<common::CPooledJob>();
        try {
            job->Start([this] { ProbeRest(); });
            jobs_.push_back(std::move(job));
        } catch (const std::system_error& e) {
            common::Log(common::kLogWarning,
                        std::string("Probing mirrors with fewer threads: ") + e.what());
            break;
        }
    }
}

std::vector<CMirrorAnswer> CMirrorProbes::Wait() {
    ProbeRest();  // what no thread took (none could be had)
    for (const auto& job : jobs_) job->Join();
    jobs_.clear();
    return answers_;
}

void CMirrorProbes::ProbeRest() {
    // The atomic increment gives each index to one thread. With two requests and three threads, 0
    // and 1 are probed, and the draws of 2, 3 and 4 end the loops.
    for (size_t index = next_++; index < requests_.size(); index = next_++)
        answers_[index] = ProbeOne(requests_[index]);
}

CMirrorAnswer CMirrorProbes::ProbeOne(const CSourceRequest& request) {
    CMirrorAnswer answer;
    answer.address = request.address;
    const auto probe = CServerFileFactory::Instance()->CreateServerFile(
        request.address, request.headers, request.config);
    if (!probe) {
        answer.code = common::code::kNoKindForScheme;
        return answer;
    }
    // Only the size and validators are wanted: no answer that streams the file.
    probe->ExpectResume();
    answer.code = probe->Probe();
    answer.failure = probe->GetErrorMessage();
    if (!probe->GetUrl().empty()) answer.address = probe->GetUrl();
    answer.size = probe->GetFileSize();
    answer.rangeSupported = probe->IsRangeSupported();
    answer.etag = probe->GetETag();
    answer.lastModified = probe->GetLastModified();
    probe->PassOnConnection(false);
    return answer;
}

std::wstring MirrorDisagreement(const CMirrorAnswer& answer, int64_t size) {
    if (answer.code != common::code::kSuccess && answer.code != common::code::kSizeUnknown) {
        std::wstring reason = common::code::Describe(answer.code);
        if (!answer.failure.empty()) reason += L": " + answer.failure;
        return reason;
    }
    // An unknown size passes the check above and is caught here: -1 against 1000 gives a reason
    // that says "unknown".
    if (answer.size != size)
        return L"its size is " +
               (answer.size < 0 ? std::wstring(L"unknown") : std::to_wstring(answer.size)) +
               L" bytes, the file's " + std::to_wstring(size);
    if (!answer.rangeSupported) return L"it refuses ranges";
    return {};
}

}  // namespace downloader
