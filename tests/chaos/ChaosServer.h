// Serves a scenario's remote file over HTTP or FTP, content by content, and
// spoils the server's answers with the scenario's faults, one fault per
// answer in arrival order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/chaos/ConnectionHabits.h"
#include "tests/chaos/RemoteFile.h"
#include "tests/chaos/Scenario.h"
#include "tests/support/TestFtpServer.h"
#include "tests/support/TestHttpServer.h"

namespace chaostest {

class ChaosServer {
public:
    /// Starts serving the scenario's first content as "/f.bin".
    explicit ChaosServer(const Scenario& scenario);

    /// The address of the served file.
    std::string Url() const;
    /// Serves `bytes` as `path` as well, always correctly but with the
    /// connection habits (an HTTP server only); its address.
    std::string AddPlainFile(const std::string& path, std::string bytes);
    /// A run (0-based) starts: the content due by then takes over.
    void StartRun(int run);
    /// From now on every answer is correct and SIZE tells the truth.
    void Heal();
    /// Every content the scenario's file goes through.
    const RemoteFile& Remote() const { return remote_; }
    /// True when the content changed since the latest run started.
    bool ChangedDuringRun();
    /// The bytes the server serves now.
    std::string CurrentBytes();
    /// The bytes of every content served so far (a killed run may have
    /// completed an earlier one).
    std::vector<std::string> ServedContents();
    /// True when `bytes` are a whole content served so far that no client
    /// can tell from the current one: the same size and the same validators.
    /// A run that fetched such a content in full before the file changed
    /// between runs has the right file.
    bool LooksCurrent(const std::string& bytes);
    /// One line per answer so far: what was asked and the fault it met.
    std::vector<std::string> AnswerLog();

private:
    void Log(const std::string& line);
    /// The fault and content of the next answer, logged with what was asked.
    std::pair<Fault, std::size_t> NextAnswer(const std::string& asked);
    /// Answers a request with `answer`, given what was asked (`what` names
    /// the file), under the habits of the request's connection.
    std::optional<testsupport::Response> OnConnection(
        const testsupport::RecordedRequest& request, const std::string& what,
        const std::function<testsupport::Response(const std::string& asked)>& answer);
    /// The served file's answer with its fault.
    testsupport::Response AnswerHttp(const testsupport::RecordedRequest& request,
                                     const std::string& asked);
    /// The last byte a range of the file of `size` bytes is answered with:
    /// the asked one, or further when the server answers ranges longer.
    std::uint64_t LongerRangeEnd(const std::pair<std::uint64_t, std::uint64_t>& range,
                                 std::uint64_t size) const;
    testsupport::Response CorrectHttpAnswer(const testsupport::RecordedRequest& request,
                                            std::size_t content);
    std::optional<testsupport::RetrieveFault> AnswerFtp(std::uint64_t offset, std::uint64_t size);
    std::optional<testsupport::RetrieveFault> FtpFault(std::uint64_t offset, std::uint64_t size);
    /// Puts the current content and its SIZE reply on the FTP server.
    void PublishFtp();

    const Scenario scenario_;
    const RemoteFile remote_;
    ConnectionHabits habits_;
    std::mutex mutex_;  // guards what follows: hooks run on connection threads
    std::vector<std::string> log_;
    std::size_t answers_ = 0;  // answers of the served file, which the faults index
    std::size_t current_ = 0;
    std::size_t runStartContent_ = 0;
    std::size_t highestServed_ = 0;
    int run_ = 0;
    bool healed_ = false;
    /// The FTP server's SIZE reply gives the client a size: a number above
    /// 0 (the client takes a SIZE of 0 as no size). Read by FTP threads.
    std::atomic<bool> sizeShown_{true};
    /// The size that SIZE reply gives, true or not, while sizeShown_.
    std::atomic<std::uint64_t> shownSize_{0};
    std::unique_ptr<testsupport::TestHttpServer> http_;
    std::unique_ptr<testsupport::TestFtpServer> ftp_;
};

}  // namespace chaostest
