// Shared pieces of the probe tests: a port nobody listens on, a capture of
// the log lines, and the planner's way of driving the probe factory.
#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Log.h"
#include "common/ResultCodes.h"
#include "downloader/model/Config.h"
#include "downloader/protocol/ServerFileFactory.h"

namespace probetest {

/// A loopback port that was free a moment ago and has no listener now.
inline std::uint16_t UnusedPort() {
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::uint16_t port = socket.address().port();
    socket.close();
    return port;
}

/// Collects every line written through the root logger at any priority while
/// it lives, then restores the logger's channel and level.
class CapturedLog {
public:
    CapturedLog() : channel_(new Sink), root_(Poco::Logger::root()) {
        oldChannel_ = root_.getChannel();
        oldLevel_ = root_.getLevel();
        root_.setChannel(channel_);
        root_.setLevel(Poco::Message::PRIO_TRACE);
    }
    ~CapturedLog() {
        root_.setChannel(oldChannel_);
        root_.setLevel(oldLevel_);
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    /// Every line so far with its priority.
    std::vector<std::pair<int, std::string>> Lines() const { return channel_->Lines(); }
    /// All lines joined with line feeds, for searching.
    std::string Text() const {
        std::string text;
        for (const auto& [priority, line] : Lines()) text += line + "\n";
        return text;
    }
    /// True when a line of this priority reads exactly `line`.
    bool Has(int priority, const std::string& line) const {
        for (const auto& entry : Lines()) {
            if (entry.first == priority && entry.second == line) return true;
        }
        return false;
    }

private:
    class Sink : public Poco::Channel {
    public:
        void log(const Poco::Message& message) override {
            const std::lock_guard<std::mutex> guard(mutex_);
            lines_.emplace_back(message.getPriority(), message.getText());
        }
        std::vector<std::pair<int, std::string>> Lines() const {
            const std::lock_guard<std::mutex> guard(mutex_);
            return lines_;
        }

    private:
        mutable std::mutex mutex_;
        std::vector<std::pair<int, std::string>> lines_;
    };

    Poco::AutoPtr<Sink> channel_;
    Poco::Logger& root_;
    Poco::Channel::Ptr oldChannel_;
    int oldLevel_;
};

/// What the planner learns from probing an address.
struct PlannerView {
    int32_t result = 0;
    std::shared_ptr<downloader::CServerFile> probe;  ///< the last probe made, if any
    int kindsMade = 0;                               ///< probes the factory made
};

/// Drives the factory as the planner does: make a probe, run it, and on
/// -10502 start again with the address the probe was redirected to. An
/// address no probe kind fits ends with -10600.
inline PlannerView ProbeLikePlanner(std::wstring url, downloader::HeaderMap headers,
                                    const std::shared_ptr<downloader::CConfig>& config) {
    PlannerView view;
    for (;;) {
        view.probe =
            downloader::CServerFileFactory::Instance()->CreateServerFile(url, headers, config);
        if (!view.probe) {
            view.result = common::code::kNoKindForScheme;
            return view;
        }
        ++view.kindsMade;
        view.result = view.probe->Probe();
        if (view.result != common::code::kSchemeNotFound) return view;
        url = view.probe->GetUrl();
    }
}

}  // namespace probetest
