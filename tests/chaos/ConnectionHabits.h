// What the chaos server does to a connection beside the faults of single
// answers: the connection's pace, the close of a kept-alive connection after
// some answers, and the reset of a reused one.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "tests/chaos/Scenario.h"
#include "tests/support/HttpRoute.h"
#include "tests/support/TestFtpServer.h"

namespace chaostest {

/// Thread-safe: the server's connection threads share it.
class ConnectionHabits {
public:
    explicit ConnectionHabits(const Scenario& scenario);

    /// From now on no connection is reset, pauses or stalls; the rates,
    /// slow-downs and closes stay, as a healthy server's network has them.
    void Heal();

    /// Counts a request read on HTTP connection `connection` (the server's
    /// 1-based number); its number on that connection, from 1.
    int CountRequest(int connection);
    /// True when the request of number `request` on HTTP connection
    /// `connection` is met by a reset in place of an answer.
    bool Resets(int connection, int request) const;
    /// Gives an HTTP answer the pace of its connection and, on its last
    /// request, the close. `withBody`: the answer sends body bytes, where a
    /// change of pace can strike (once per connection).
    void Shape(int connection, int request, bool withBody, testsupport::Response& response);
    /// Gives the next FTP transfer of `length` bytes the pace of its data
    /// connection.
    void ShapeTransfer(std::uint64_t length, testsupport::RetrieveFault& transfer);

private:
    const ConnectionPace& PaceOf(int connection) const;
    /// The pause that makes the change of `pace` strike in a body of
    /// `length` bytes; nullopt for none, and for a pause or stall once healed.
    std::optional<testsupport::Pause> ChangeOf(const ConnectionPace& pace,
                                               std::uint64_t length) const;

    const std::vector<ConnectionPace> paces_;
    const int closeAfterAnswers_;
    const bool closeAnnounced_;
    const int resetAtRequest_;
    mutable std::mutex mutex_;  // guards what follows
    bool healed_ = false;
    std::map<int, int> requests_;  // per HTTP connection
    std::set<int> changed_;        // connections whose pace already changed
    int transfers_ = 0;            // FTP data connections so far
};

}  // namespace chaostest
