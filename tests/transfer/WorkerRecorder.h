// What a worker told its task and the log, recorded for the transfer tests.
#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/Result.h"
#include "downloader/transfer/DownloadListener.h"
#include "downloader/transfer/State.h"

namespace downloader::testing {

/// Records every event a worker fires as text ("state Connecting", "error",
/// "complete", "forbidden") in order, and lets the test wait for one.
class RecordingListener : public IDownloadListener {
public:
    int32_t OnComplete(CDownloader*) override {
        Record("complete");
        return 0;
    }
    void OnError(CDownloader*, std::shared_ptr<common::CResult>) override { Record("error"); }
    void OnStateChange(CDownloader*, WorkerState state) override {
        Record("state " + WorkerStateName(state));
    }
    void OnForbidden(CDownloader*, std::shared_ptr<common::CResult> result) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            forbiddenCodes_.push_back(result ? result->GetCode() : 0);
        }
        Record("forbidden");
    }

    /// The result code each forbidden event carried, in order.
    std::vector<int32_t> ForbiddenCodes() const {
        std::lock_guard<std::mutex> guard(lock_);
        return forbiddenCodes_;
    }

    /// The events so far.
    std::vector<std::string> Events() const {
        std::lock_guard<std::mutex> guard(lock_);
        return events_;
    }
    /// Waits (at most a generous guard time) until `event` has been seen
    /// `count` times; false when it never came.
    bool WaitFor(const std::string& event, int count = 1) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(20), [&] {
            int seen = 0;
            for (const auto& e : events_) seen += e == event;
            return seen >= count;
        });
    }
    /// Runs `action` inside the next event of this kind, on the worker thread.
    void OnNext(const std::string& event, std::function<void()> action) {
        std::lock_guard<std::mutex> guard(lock_);
        hookEvent_ = event;
        hook_ = std::move(action);
    }

private:
    void Record(const std::string& event) {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> guard(lock_);
            events_.push_back(event);
            if (hook_ && event == hookEvent_) hook.swap(hook_);
        }
        if (hook) hook();
        changed_.notify_all();
    }

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    std::vector<int32_t> forbiddenCodes_;
    std::string hookEvent_;
    std::function<void()> hook_;
};

/// Collects what reaches the root logger, at every priority, while it lives.
class LogCapture {
public:
    LogCapture() : channel_(new Sink(*this)) {
        Poco::Logger& root = Poco::Logger::root();
        oldChannel_ = root.getChannel();
        oldLevel_ = root.getLevel();
        root.setChannel(channel_);
        root.setLevel(Poco::Message::PRIO_TRACE);
    }
    ~LogCapture() {
        Poco::Logger& root = Poco::Logger::root();
        root.setChannel(oldChannel_);
        root.setLevel(oldLevel_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// The lines logged so far.
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }
    /// The lines that contain `text`.
    std::vector<std::string> LinesWith(const std::string& text) const {
        std::vector<std::string> found;
        for (const auto& line : Lines()) {
            if (line.find(text) != std::string::npos) found.push_back(line);
        }
        return found;
    }

private:
    class Sink : public Poco::Channel {
    public:
        explicit Sink(LogCapture& owner) : owner_(owner) {}
        void log(const Poco::Message& message) override {
            std::lock_guard<std::mutex> guard(owner_.lock_);
            owner_.lines_.push_back(message.getText());
        }

    private:
        LogCapture& owner_;
    };

    mutable std::mutex lock_;
    std::vector<std::string> lines_;
    Poco::AutoPtr<Poco::Channel> channel_;
    Poco::Channel::Ptr oldChannel_;
    int oldLevel_;
};

}  // namespace downloader::testing
