// The probes of a download's further sources (mirrors), run side by side on
// the pool while the task's loop probes the address and plans.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/PooledJob.h"
#include "downloader/protocol/ServerFile.h"

namespace downloader {

class CConfig;

/// What a probe learnt of one source.
struct CMirrorAnswer {
    int32_t code = 0;      ///< the probe's code: 0, 10603 (size unknown) or a failure
    std::wstring failure;  ///< the library's words for a failure; may be empty
    std::wstring address;  ///< the address that finally answered
    int64_t size = -1;
    bool rangeSupported = false;
    std::wstring etag;
    std::wstring lastModified;
};

/// The request of one source: its address, headers and configuration.
struct CSourceRequest {
    std::wstring address;
    HeaderMap headers;
    std::shared_ptr<CConfig> config;
};

/// Probes the sources given to Start, at most kAtOnce at a time; Wait
/// returns their answers in the order given. Joins on destruction.
class CMirrorProbes {
public:
    static constexpr size_t kAtOnce = 4;
    CMirrorProbes() = default;
    ~CMirrorProbes();
    CMirrorProbes(const CMirrorProbes&) = delete;
    CMirrorProbes& operator=(const CMirrorProbes&) = delete;

    /// Starts the probes of `requests`; what gets no thread is probed by Wait.
    void Start(std::vector<CSourceRequest> requests);
    /// Waits for every probe; the answers in the order of the requests.
    std::vector<CMirrorAnswer> Wait();

private:
    void ProbeRest();
    static CMirrorAnswer ProbeOne(const CSourceRequest& request);

    std::vector<CSourceRequest> requests_;
    std::vector<CMirrorAnswer> answers_;  // each written by the job that took its index
    std::atomic<size_t> next_{0};
    std::vector<std::unique_ptr<common::CPooledJob>> jobs_;
};

/// Why a source's answer cannot serve the plan of a file of `size` bytes
/// whose address serves ranges; empty when it can.
std::wstring MirrorDisagreement(const CMirrorAnswer& answer, int64_t size);

}  // namespace downloader
