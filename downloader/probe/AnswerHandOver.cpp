/*
 * Keeps open answers in a map under one mutex: Leave fills a slot and Take empties it. No timer
 * runs; both calls first sweep out expired entries, so expiry takes effect when one of them is
 * called. What a sweep or a replacement removes goes into a local map declared before the lock
 * guard, so those sessions close after the mutex is free.
 */
#include "downloader/probe/AnswerHandOver.h"

#include <Poco/Net/HTTPClientSession.h>

#include <utility>

namespace downloader {

CAnswerHandOver& CAnswerHandOver::Instance() {
    static CAnswerHandOver* const handOver = new CAnswerHandOver(kExpiry);
    return *handOver;
}

CAnswerHandOver::CAnswerHandOver(std::chrono::milliseconds expiry) : expiry_(expiry) {}

// Defined here because deleting the session through unique_ptr needs its complete type, which the
// header only forward-declares.
CAnswerHandOver::~CAnswerHandOver() = default;

void CAnswerHandOver::Leave(const std::wstring& slot, CHttpOpenAnswer answer) {
    std::map<std::wstring, Waiting> closing;  // closed after the lock is released
    const std::lock_guard<std::mutex> guard(lock_);
    const Clock::time_point now = Clock::now();
    TakeExpired(now, closing);
    if (auto earlier = waiting_.extract(slot)) closing.insert(std::move(earlier));
    waiting_.emplace(slot, Waiting{std::move(answer), now});
}

std::optional<CHttpOpenAnswer> CAnswerHandOver::Take(const std::wstring& slot) {
    std::map<std::wstring, Waiting> closing;
    const std::lock_guard<std::mutex> guard(lock_);
    TakeExpired(Clock::now(), closing);
    auto found = waiting_.extract(slot);
    if (!found) return std::nullopt;
    return std::move(found.mapped().answer);
}

void CAnswerHandOver::TakeExpired(Clock::time_point now, std::map<std::wstring, Waiting>& closing) {
    for (auto entry = waiting_.begin(); entry != waiting_.end();) {
        // extract takes the entry out of waiting_, so its successor must be fetched first.
        const auto next = std::next(entry);
        if (now - entry->second.since >= expiry_) closing.insert(waiting_.extract(entry));
        entry = next;
    }
}

}  // namespace downloader
