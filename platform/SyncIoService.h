// The fallback write path: each write is done at once with pwrite, and its
// completion routine waits for the thread's next alertable wait.
#pragma once

#include "platform/IoService.h"

namespace platform {

class SyncIoService : public IoService {
public:
    SyncIoService() = default;
    ~SyncIoService() override;

    std::string Name() const override { return "sync"; }

protected:
    bool Issue(AsyncWrite& write) override;
    void Submit() override {}
    bool Reap(bool) override { return false; }
    int CompletionDescriptor() const override { return -1; }
    void ClearNotification() override {}
    void RequestCancel(int) override {}
};

}  // namespace platform
