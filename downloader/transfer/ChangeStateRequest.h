// One request from the task to a worker thread, queued in the worker's state.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/Event.h"

namespace downloader {

class CInfo;

/// A queued request: start (with its task information), stop, exit (with a
/// reply event) or abort. The request counts as consumed when its last
/// reference goes: the destructor then signals the reply event.
class CChangeStateRequest {
public:
    enum Type : int32_t { kStart = 0, kStop = 1, kExit = 2, kAbort = 3 };

    /// A request of the given type; `info` is only given for start requests.
    explicit CChangeStateRequest(int32_t type, std::shared_ptr<CInfo> info = nullptr);
    CChangeStateRequest(const CChangeStateRequest&) = delete;
    CChangeStateRequest& operator=(const CChangeStateRequest&) = delete;
    /// Signals the reply event, if there is one.
    virtual ~CChangeStateRequest();

    /// The event to signal when the request has been handled.
    virtual void SetReplyEvent(std::shared_ptr<platform::Event> replyEvent);
    /// The task information of a start request; empty for the others.
    virtual std::shared_ptr<CInfo> GetInfo();
    virtual std::shared_ptr<CInfo> GetInfo() const;
    /// One of Type.
    virtual int32_t GetType();
    virtual int32_t GetType() const;

private:
    const int32_t type_;
    const std::shared_ptr<CInfo> info_;
    std::shared_ptr<platform::Event> replyEvent_;
};

}  // namespace downloader
