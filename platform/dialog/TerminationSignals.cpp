/*
 * Carries a signal from its handler to a normal thread through a pipe. OnSignal writes the signal
 * number as one byte to the descriptor in gWriteFd, and Watch blocks on the other end and runs the
 * callback. The destructor ends Watch with a zero byte and joins it before closing the pipe.
 */
#include "platform/dialog/TerminationSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace platform {
namespace {

// Read by the handler; a plain int is what a signal handler may touch.
std::atomic<int> gWriteFd{-1};

void OnSignal(int signal) {
    // The handler may interrupt code that is about to read errno, which write could change.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    const int fd = gWriteFd.load();
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

constexpr unsigned char kStopByte = 0;

}  // namespace

TerminationSignals::TerminationSignals(std::function<void(int)> onSignal)
    : onSignal_(std::move(onSignal)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    readFd_ = fds[0];
    writeFd_ = fds[1];
    // The descriptor and watcher are in place before the handlers, so the first signal already has
    // a reader.
    gWriteFd.store(writeFd_);
    watcher_ = std::thread(&TerminationSignals::Watch, this);

    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &previousInt_);
    ::sigaction(SIGTERM, &action, &previousTerm_);
}

TerminationSignals::~TerminationSignals() {
    ::sigaction(SIGINT, &previousInt_, nullptr);
    ::sigaction(SIGTERM, &previousTerm_, nullptr);
    gWriteFd.store(-1);
    // Signals already in the pipe are read first, so their callbacks run before the join returns.
    [[maybe_unused]] const ssize_t written = ::write(writeFd_, &kStopByte, 1);
    watcher_.join();
    ::close(readFd_);
    ::close(writeFd_);
}

void TerminationSignals::Watch() {
    for (;;) {
        unsigned char byte = kStopByte;
        const ssize_t got = ::read(readFd_, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1 || byte == kStopByte) return;
        onSignal_(byte);
    }
}

}  // namespace platform
