/*
 * Turns inotify events on one folder into a single lasting answer: whether a final name has
 * appeared since the watch began. The constructor starts the watch, so it has to exist before the
 * naming happens; WaitForNaming is then called in short waits and remembers a match in named_.
 */
#include "tests/chaos/NamingWatch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <stdexcept>

namespace chaostest {

NamingWatch::NamingWatch(const std::string& folder)
    : descriptor_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (descriptor_ < 0 ||
        inotify_add_watch(descriptor_, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
        // Taken before close(), which may overwrite errno.
        const std::string reason = std::strerror(errno);
        if (descriptor_ >= 0) close(descriptor_);
        throw std::runtime_error("cannot watch " + folder + ": " + reason);
    }
}

NamingWatch::~NamingWatch() { close(descriptor_); }

bool NamingWatch::WaitForNaming(std::chrono::milliseconds wait) {
    static const std::regex kFinalName(R"(f( \([0-9]+\))?\.bin)");
    if (named_) return true;
    pollfd watched = {descriptor_, POLLIN, 0};
    if (poll(&watched, 1, static_cast<int>(wait.count())) <= 0) return false;
    alignas(inotify_event) char events[4096];
    const ssize_t length = read(descriptor_, events, sizeof events);
    for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->len > 0 && std::regex_match(event->name, kFinalName)) named_ = true;
        // Records vary in length: len counts the name with its padding, so this lands on the next
        // header.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return named_;
}

}  // namespace chaostest
