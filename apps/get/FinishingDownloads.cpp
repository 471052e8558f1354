/*
 * Lets one thread wait for the ends of many downloads and run their conclusions. Add queues a
 * download and sets handedIn_, which wakes the thread from its poll so that it includes the new
 * descriptor. A download counts in finishing_ until its end is seen, then in concluding_ until its
 * conclusion returns; Add and WaitAll wait on changed_ for these counts to fall.
 */
#include "apps/get/FinishingDownloads.h"

#include <poll.h>

#include <algorithm>
#include <iterator>
#include <vector>

namespace tessaryget {

CFinishingDownloads::CFinishingDownloads(std::size_t most, int interruptDescriptor)
    : most_(std::max<std::size_t>(most, 1)), interruptDescriptor_(interruptDescriptor) {
    thread_.Start([this] { Serve(); });
}

CFinishingDownloads::~CFinishingDownloads() {
    WaitAll();
    {
        std::lock_guard<std::mutex> guard(lock_);
        ending_ = true;
    }
    // The poll has no time limit, so the thread must be woken to see `ending_`.
    handedIn_.Set();
    thread_.Join();
}

void CFinishingDownloads::Add(int endDescriptor, Conclusion conclude) {
    {
        std::unique_lock<std::mutex> lock(lock_);
        // A download whose conclusion is still running keeps its place.
        changed_.wait(lock, [this] { return finishing_.size() + concluding_ < most_; });
        finishing_.push_back({endDescriptor, std::move(conclude)});
    }
    handedIn_.Set();
}

void CFinishingDownloads::WaitAll() {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait(lock, [this] { return finishing_.empty() && concluding_ == 0; });
}

void CFinishingDownloads::Serve() {
    while (ServeOnce()) {
    }
}

bool CFinishingDownloads::ServeOnce() {
    // A readable interruption stays readable: once seen, it is not polled again.
    std::vector<pollfd> descriptors{{handedIn_.Descriptor(), POLLIN, 0},
                                    {interrupted_ ? -1 : interruptDescriptor_, POLLIN, 0}};
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (ending_ && finishing_.empty()) return false;
        for (const Finishing& finishing : finishing_)
            descriptors.push_back({finishing.endDescriptor, POLLIN, 0});
    }
    if (::poll(descriptors.data(), descriptors.size(), -1) <= 0) return true;  // EINTR: look again
    if (descriptors[0].revents != 0) handedIn_.TryConsume();
    interrupted_ = interrupted_ || descriptors[1].revents != 0;
    const bool interrupted = interrupted_;
    std::list<Finishing> ended;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (interrupted) {
            ended.swap(finishing_);  // those handed in after the interruption too
        } else {
            // Only those polled: one handed in meanwhile is looked at next time.
            auto it = finishing_.begin();
            // The first two descriptors are the fixed ones. The rest match the list in order,
            // since Add only appends and this thread alone removes.
            for (std::size_t i = 2; i < descriptors.size(); ++i) {
                const auto next = std::next(it);
                if (descriptors[i].revents != 0) ended.splice(ended.end(), finishing_, it);
                it = next;
            }
        }
        // Counted under the same lock as the removal, or WaitAll could see both counts at zero
        // before the conclusions ran.
        concluding_ += ended.size();
    }
    for (Finishing& finishing : ended) {
        // Runs without lock_, so other threads can hand in downloads meanwhile.
        finishing.conclude(interrupted);
        finishing.conclude = nullptr;  // what it holds (the task) goes before the count drops
        std::lock_guard<std::mutex> guard(lock_);
        --concluding_;
        changed_.notify_all();
    }
    return true;
}

}  // namespace tessaryget
