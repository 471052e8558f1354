// The first error line the engine logged during a run, so that a failure
// whose reason only the log knows (a refused certificate) can name it.
#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>

#include <mutex>
#include <string>

namespace tessaryget {

/// While it lives, takes the root logger's lines and keeps the first one of
/// error priority (the cause; later ones are its consequences); restores the
/// logger's channel afterwards.
class CFirstLoggedError {
public:
    CFirstLoggedError();
    ~CFirstLoggedError();
    CFirstLoggedError(const CFirstLoggedError&) = delete;
    CFirstLoggedError& operator=(const CFirstLoggedError&) = delete;

    /// The first error line so far; empty when none.
    std::string Text() const;

private:
    class Keeper : public Poco::Channel {
    public:
        void log(const Poco::Message& message) override;
        std::string First() const;

    private:
        mutable std::mutex mutex_;
        std::string first_;
    };

    Poco::AutoPtr<Keeper> keeper_;
    Poco::Channel::Ptr oldChannel_;
};

}  // namespace tessaryget
