// The probe's open answer, passed on to the worker that fetches the file
// from its first byte, so that a small file needs one request in all.
#pragma once

#include <Poco/Net/HTTPResponse.h>

#include <chrono>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Poco::Net {
class HTTPClientSession;
}

namespace downloader {

/// An answer whose head is read and whose body still waits on its connection.
struct CHttpOpenAnswer {
    std::wstring address;  ///< the address the request asked
    std::string key;       ///< the connection's ConnectionKeyOf key
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    Poco::Net::HTTPResponse response;
    std::istream* body = nullptr;  ///< the body stream, owned by `session`
};

/// Open answers waiting for the worker that takes them, each under a slot that
/// names one plan (its data file: the plan's target lock makes it unique).
/// The probe's planner leaves an answer; the worker whose segment starts at
/// the file's first byte takes it before it would send a request of its own.
/// An answer nobody takes is closed when it expires. Safe from any thread.
class CAnswerHandOver {
public:
    using Clock = std::chrono::steady_clock;

    /// How long an answer waits. The first worker starts within moments of
    /// the plan; the server holds the body back meanwhile.
    static constexpr std::chrono::milliseconds kExpiry{5000};

    /// The hand-over of the process, made on first use and never destroyed
    /// (as the connection pool).
    static CAnswerHandOver& Instance();

    explicit CAnswerHandOver(std::chrono::milliseconds expiry);
    ~CAnswerHandOver();
    CAnswerHandOver(const CAnswerHandOver&) = delete;
    CAnswerHandOver& operator=(const CAnswerHandOver&) = delete;

    /// Leaves `answer` under `slot`, closing an answer left there before.
    void Leave(const std::wstring& slot, CHttpOpenAnswer answer);
    /// The answer left under `slot`, which is then empty; nothing when none
    /// waits or it has expired.
    std::optional<CHttpOpenAnswer> Take(const std::wstring& slot);

private:
    struct Waiting {
        CHttpOpenAnswer answer;
        Clock::time_point since;
    };

    /// Moves the expired answers out; under the lock.
    void TakeExpired(Clock::time_point now, std::map<std::wstring, Waiting>& closing);

    const std::chrono::milliseconds expiry_;
    std::mutex lock_;  // guards waiting_
    std::map<std::wstring, Waiting> waiting_;
};

}  // namespace downloader
