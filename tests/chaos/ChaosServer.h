// Serves a scenario's file over HTTP or FTP and spoils the server's answers
// with the scenario's faults, one fault per answer in arrival order.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/chaos/Scenario.h"
#include "tests/support/TestFtpServer.h"
#include "tests/support/TestHttpServer.h"

namespace chaostest {

class ChaosServer {
public:
    /// Starts serving `body` as "/f.bin" the way `scenario` says.
    ChaosServer(const Scenario& scenario, const std::string& body);

    /// The address of the served file.
    std::string Url() const;
    /// From now on every answer is correct.
    void Heal();
    /// One line per answer so far: what was asked and the fault it met.
    std::vector<std::string> AnswerLog();

private:
    /// The fault of the next answer, logged with what was asked.
    Fault NextFault(const std::string& asked);
    std::optional<testsupport::Response> AnswerHttp(const testsupport::RecordedRequest& request);
    std::optional<testsupport::RetrieveFault> AnswerFtp(std::uint64_t offset, std::uint64_t size);

    const Scenario scenario_;
    const std::string body_;
    std::mutex mutex_;  // guards the log: hooks run on connection threads
    std::vector<std::string> log_;
    bool healed_ = false;
    std::unique_ptr<testsupport::TestHttpServer> http_;
    std::unique_ptr<testsupport::TestFtpServer> ftp_;
};

}  // namespace chaostest
