// Turns SIGINT and SIGTERM into a call on an ordinary thread, so that a
// program can shut down cleanly (stop its work, keep its files consistent,
// close its log) instead of dying in the middle of a write.
#pragma once

#include <csignal>
#include <functional>
#include <thread>

namespace platform {

/// One instance at a time. The handlers only write the signal number into a
/// pipe (async-signal-safe); a watcher thread reads it and calls the
/// callback. Started programs get the default handlers back at exec.
class TerminationSignals {
public:
    /// Installs the handlers; `onSignal` receives SIGINT or SIGTERM on the
    /// watcher thread. Throws std::system_error when no pipe can be made.
    explicit TerminationSignals(std::function<void(int)> onSignal);
    /// Restores the earlier handlers and ends the watcher thread.
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    /// The exit status a shell reports for a program ended by `signal`.
    static int ExitStatusFor(int signal) { return 128 + signal; }

private:
    void Watch();

    std::function<void(int)> onSignal_;
    int readFd_ = -1;
    int writeFd_ = -1;
    struct sigaction previousInt_ {};
    struct sigaction previousTerm_ {};
    std::thread watcher_;
};

}  // namespace platform
