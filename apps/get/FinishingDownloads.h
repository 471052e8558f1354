// Downloads of a run whose every byte has arrived while their writer ends,
// their data is flushed and they take their name: the -j slot that ran one
// goes on with its next address meanwhile, and one thread of the pool waits
// for their ends and concludes them (reports them saved or failed).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>

#include "common/PooledJob.h"
#include "platform/Event.h"

namespace tessaryget {

class CFinishingDownloads {
public:
    /// Called once per download: `interrupted` when the run was interrupted
    /// before the download ended.
    using Conclusion = std::function<void(bool interrupted)>;

    /// At most `most` downloads finish at once (at least one); an
    /// interruption shows as `interruptDescriptor` becoming readable.
    CFinishingDownloads(std::size_t most, int interruptDescriptor);
    /// Waits until every download handed in is concluded.
    ~CFinishingDownloads();
    CFinishingDownloads(const CFinishingDownloads&) = delete;
    CFinishingDownloads& operator=(const CFinishingDownloads&) = delete;

    /// Hands over a download whose end makes `endDescriptor` readable;
    /// `conclude` runs on the waiting thread once it has ended. Waits first
    /// while `most` downloads are finishing, so the run never holds more.
    void Add(int endDescriptor, Conclusion conclude);
    /// Waits until every download handed in is concluded.
    void WaitAll();

private:
    struct Finishing {
        int endDescriptor;
        Conclusion conclude;
    };

    void Serve();
    /// Waits for an end, an interruption or a hand-over; concludes what has
    /// ended. False once nothing is left and no more is to come.
    bool ServeOnce();

    const std::size_t most_;
    const int interruptDescriptor_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::list<Finishing> finishing_;  // guarded by lock_
    std::size_t concluding_ = 0;      // guarded by lock_: taken out, conclusion running
    bool ending_ = false;             // guarded by lock_
    bool interrupted_ = false;        // the waiting thread's only
    platform::Event handedIn_{platform::Event::Reset::kAuto};
    common::CPooledJob thread_;  // last: started once the members it uses exist
};

}  // namespace tessaryget
