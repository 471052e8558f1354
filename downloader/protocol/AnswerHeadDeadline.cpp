#include "downloader/protocol/AnswerHeadDeadline.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace downloader {
namespace {

using Clock = std::chrono::steady_clock;

// The deadlines of the process and the thread that enforces them. The lock
// is held while a socket is shut down, so a guard that takes its deadline
// back knows its descriptor is no longer touched (it may be closed next).
class CDeadlineWatch {
public:
    static CDeadlineWatch& Instance() {
        // Never destroyed: its thread may still wait when the process ends.
        static CDeadlineWatch* const watch = new CDeadlineWatch;
        return *watch;
    }

    uint64_t Add(int descriptor, Clock::time_point due) {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t id = ++lastId_;
        entries_.emplace(id, Entry{descriptor, due, false});
        if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
        changed_.notify_one();
        return id;
    }

    void Remove(uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.erase(id);
    }

    bool Expired(uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = entries_.find(id);
        return found != entries_.end() && found->second.expired;
    }

private:
    struct Entry {
        int descriptor;
        Clock::time_point due;
        bool expired;
    };

    [[noreturn]] void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            Clock::time_point next = Clock::time_point::max();
            const Clock::time_point now = Clock::now();
            for (auto& [id, entry] : entries_) {
                if (entry.expired) continue;
                if (entry.due <= now) {
                    ::shutdown(entry.descriptor, SHUT_RDWR);
                    entry.expired = true;
                } else if (entry.due < next) {
                    next = entry.due;
                }
            }
            if (next == Clock::time_point::max()) {
                changed_.wait(lock);
            } else {
                changed_.wait_until(lock, next);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint64_t, Entry> entries_;
    uint64_t lastId_ = 0;
    std::thread thread_;
};

}  // namespace

CAnswerHeadDeadline::CAnswerHeadDeadline(int descriptor, int32_t limitMs) {
    if (limitMs <= 0 || descriptor < 0) return;
    duplicate_ = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (duplicate_ < 0) return;
    id_ = CDeadlineWatch::Instance().Add(duplicate_,
                                         Clock::now() + std::chrono::milliseconds(limitMs));
}

CAnswerHeadDeadline::~CAnswerHeadDeadline() {
    if (id_ != 0) CDeadlineWatch::Instance().Remove(id_);
    if (duplicate_ >= 0) ::close(duplicate_);
}

bool CAnswerHeadDeadline::Expired() const {
    return id_ != 0 && CDeadlineWatch::Instance().Expired(id_);
}

}  // namespace downloader
