/*
 * Asks for one line on the controlling terminal, byte by byte, while a second descriptor can break
 * the wait. Two scope guards hold the state: one owns the terminal's descriptor, the other its
 * saved settings. They are declared in that order because destruction runs backwards, so the
 * settings are put back while the descriptor is still open, on every return.
 */
#include "apps/get/PasswordPrompt.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace tessaryget {
namespace {

/// The terminal's descriptor, closed on scope exit.
class TerminalDescriptor {
public:
    // O_NOCTTY keeps the open from changing the process's controlling terminal; O_CLOEXEC keeps
    // the descriptor out of programs the process starts.
    TerminalDescriptor() : descriptor_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
    ~TerminalDescriptor() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    TerminalDescriptor(const TerminalDescriptor&) = delete;
    TerminalDescriptor& operator=(const TerminalDescriptor&) = delete;
    int Get() const { return descriptor_; }

private:
    int descriptor_;
};

/// Echo off while it lives; the terminal's settings as they were after.
class EchoOff {
public:
    explicit EchoOff(int terminal) : terminal_(terminal) {
        if (::tcgetattr(terminal_, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;  // the line end still shows
        // TCSAFLUSH discards input typed before the prompt, so stray keys do not become part of
        // the answer. `changed_` is set only on success, which keeps the destructor from writing
        // settings that were never replaced.
        changed_ = ::tcsetattr(terminal_, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (changed_) ::tcsetattr(terminal_, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int terminal_;
    termios saved_{};
    bool changed_ = false;
};

// A write may take only part of the text, so each turn goes on from `written`; a signal repeats
// the turn.
bool WriteAll(int descriptor, const std::string& text) {
    for (size_t written = 0; written < text.size();) {
        const ssize_t count = ::write(descriptor, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        written += static_cast<size_t>(count);
    }
    return true;
}

}  // namespace

PromptAnswer AskOnTerminal(const std::string& prompt, int interruptDescriptor) {
    const TerminalDescriptor terminal;
    if (terminal.Get() < 0) return {PromptAnswer::Kind::kNoTerminal, {}};
    const EchoOff echoOff(terminal.Get());
    if (!WriteAll(terminal.Get(), prompt)) return {PromptAnswer::Kind::kNoTerminal, {}};
    std::string line;
    for (;;) {
        pollfd descriptors[2] = {{interruptDescriptor, POLLIN, 0}, {terminal.Get(), POLLIN, 0}};
        if (::poll(descriptors, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return {PromptAnswer::Kind::kNoTerminal, {}};
        }
        // Tested before the terminal: when both are ready the interrupt wins and the characters
        // read so far are dropped.
        if (descriptors[0].revents != 0) return {PromptAnswer::Kind::kInterrupted, {}};
        char c = 0;
        // One byte per turn, so nothing after the line end is consumed and the interrupt is looked
        // at between bytes.
        const ssize_t count = ::read(terminal.Get(), &c, 1);
        if (count < 0 && errno == EINTR) continue;
        // The end of input (Ctrl+D) ends the line as Enter does.
        if (count <= 0 || c == '\n') break;
        line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return {PromptAnswer::Kind::kAnswered, line};
}

}  // namespace tessaryget
