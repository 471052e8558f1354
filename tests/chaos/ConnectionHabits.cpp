/*
 * Turns the scenario's paces, closes and resets into settings on single answers. CountRequest
 * numbers an HTTP request on its connection, and Resets and Shape compare that number with the
 * scenario's limits. FTP transfers are numbered in ShapeTransfer instead, and both shaping methods
 * share PaceOf and ChangeOf. One non-recursive mutex guards the counters and the healed flag, so
 * ChangeOf, which reads that flag without locking, must be called with the mutex held.
 */
#include "tests/chaos/ConnectionHabits.h"

namespace chaostest {

ConnectionHabits::ConnectionHabits(const Scenario& scenario)
    : paces_(scenario.paces),
      closeAfterAnswers_(scenario.closeAfterAnswers),
      closeAnnounced_(scenario.closeAnnounced),
      resetAtRequest_(scenario.resetAtRequest) {}

void ConnectionHabits::Heal() {
    std::lock_guard<std::mutex> lock(mutex_);
    healed_ = true;
}

int ConnectionHabits::CountRequest(int connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A new connection's entry starts at 0, so its first request is 1 and a close or reset number
    // of 0 matches none.
    return ++requests_[connection];
}

bool ConnectionHabits::Resets(int connection, int request) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every second connection, so that the others reach their close.
    return !healed_ && connection % 2 == 0 && request == resetAtRequest_;
}

void ConnectionHabits::Shape(int connection, int request, bool withBody,
                             testsupport::Response& response) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (request == closeAfterAnswers_ && closeAnnounced_) response.closeAfter = true;
    if (request == closeAfterAnswers_ && !closeAnnounced_) response.closeUnannounced = true;
    if (paces_.empty()) return;
    const ConnectionPace& pace = PaceOf(connection);
    response.rateLimit = pace.rate;
    // An answer's own fault decides where its body ends or stops.
    if (!withBody || response.pause || response.dropAfter) return;
    const auto change = ChangeOf(pace, response.body.size());
    // The connection is marked only when a change really applies, so an answer without a body
    // leaves the change for a later one.
    if (change && changed_.insert(connection).second) response.pause = change;
}

void ConnectionHabits::ShapeTransfer(std::uint64_t length, testsupport::RetrieveFault& transfer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (paces_.empty()) return;
    // Each transfer has a data connection of its own.
    const ConnectionPace& pace = PaceOf(++transfers_);
    transfer.rateLimit = pace.rate;
    if (!transfer.pause && !transfer.dropAfter) transfer.pause = ChangeOf(pace, length);
}

const ConnectionPace& ConnectionHabits::PaceOf(int connection) const {
    // Connections count from 1 and the paces repeat: with two paces, connection 3 gives (3 - 1) %
    // 2 = 0, the first again. Callers rule out an empty list, which would divide by zero.
    return paces_[static_cast<std::size_t>(connection - 1) % paces_.size()];
}

std::optional<testsupport::Pause> ConnectionHabits::ChangeOf(const ConnectionPace& pace,
                                                             std::uint64_t length) const {
    // This starts out as a stall, so kStall needs no changes below.
    testsupport::Pause pause{Within(pace.at, length), testsupport::kForever, std::nullopt};
    switch (pace.change) {
        case PaceChange::kNone:
            return std::nullopt;
        case PaceChange::kSlowDown:
            // The network's, not a fault: it stays once healed.
            pause.duration = std::chrono::milliseconds(0);
            pause.rateAfter = pace.slowRate;
            return pause;
        case PaceChange::kPause:
            pause.duration = std::chrono::milliseconds(pace.pauseMs);
            break;
        case PaceChange::kStall:
            break;
    }
    if (healed_) return std::nullopt;
    return pause;
}

}  // namespace chaostest
