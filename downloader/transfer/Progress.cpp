#include "downloader/transfer/Progress.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "common/Log.h"
#include "common/Result.h"
#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/transfer/DownloadListener.h"

namespace downloader {
namespace {

// "FireErrorEvent: 0x<worker> Error: <code>\r\n", the worker as upper-case hex.
void LogEvent(const wchar_t* name, const CDownloader* worker, int32_t code) {
    if (!common::LogEnabled(common::kLogDebug)) return;
    wchar_t address[2 * sizeof(void*) + 1];
    std::swprintf(address, sizeof address / sizeof address[0], L"%0*llX",
                  static_cast<int>(2 * sizeof(void*)),
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(worker)));
    const std::wstring line =
        std::wstring(name) + L": 0x" + address + L" Error: " + std::to_wstring(code) + L"\r\n";
    common::Log(common::kLogDebug, common::ToUtf8(line));
}

// Runs one listener call; a throwing listener (or log channel) must not
// disturb the worker, so its failure is only logged.
template <typename Call>
void Shielded(const char* failureText, Call&& call) {
    try {
        call();
    } catch (...) {
        common::Log(common::kLogDebug, failureText);
    }
}

}  // namespace

int32_t CauseOf(const common::CResult& result) {
    for (const auto& item : result.GetItems())
        if (item->GetCode() == common::code::kTimedOut) return item->GetCode();
    return common::code::kSuccess;
}

CProgress::CProgress(const CInfo& info, std::shared_ptr<CWorkRange> range)
    : info_(info), range_(std::move(range)), result_(std::make_shared<common::CResult>()) {}

void CProgress::FireStateChangeEvent(CDownloader* worker, WorkerState state) {
    Shielded("Failed to FireStateChangeEvent", [&] {
        if (info_.listener) info_.listener->OnStateChange(worker, state);
    });
}

void CProgress::FireCompleteEvent(CDownloader* worker) {
    Shielded("Failed to FireCompleteEvent", [&] {
        if (info_.listener) info_.listener->OnComplete(worker);
    });
}

void CProgress::FireErrorEvent(CDownloader* worker, int32_t code, const std::wstring& reason,
                               int32_t cause) {
    Shielded("Failed to FireErrorEvent", [&] {
        LogEvent(L"FireErrorEvent", worker, code);
        if (!info_.listener) return;
        // The progress's own record holds no failure: without the attempt's
        // code the task would hear of an error whose code reads as success.
        auto failure = std::make_shared<common::CResult>(*result_);
        failure->AddItem(code, reason.empty() ? common::code::Describe(code) : reason);
        if (cause != 0) failure->AddItem(cause, common::code::Describe(cause));
        info_.listener->OnError(worker, failure);
    });
}

void CProgress::FireForbiddenEvent(CDownloader* worker, int32_t code) {
    Shielded("Failed to FireForbiddenEvent", [&] {
        LogEvent(L"FireForbiddenEvent", worker, common::code::kTooManyRetries);
        if (!info_.listener) return;
        // As with errors: the task logs the refusing answer's code, not a success.
        auto refusal = std::make_shared<common::CResult>(*result_);
        refusal->AddItem(code, common::code::Describe(code));
        info_.listener->OnForbidden(worker, refusal);
    });
}

void CProgress::FireReceivePass(CDownloader* worker, const CPassReport& report) {
    Shielded("Failed to FireReceivePass", [&] {
        if (info_.listener) info_.listener->OnReceivePass(worker, report);
    });
}

}  // namespace downloader
