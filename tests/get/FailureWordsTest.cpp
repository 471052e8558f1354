// What tessary-get says when a download fails for reasons the user can act
// on, and how often it asks: a server that goes silent, a host name that
// does not exist, a server that fails for now.
#include <gtest/gtest.h>

#include <filesystem>

#include "ChildProcess.h"
#include "OutputText.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

using gettest::LastLine;
using gettest::RunToEnd;
using testsupport::PatternBytes;
using testsupport::Sha256File;
using testsupport::Sha256Hex;

namespace {

const std::string kProgram = TESSARY_GET_PATH;

class FailureWordsTest : public ::testing::Test {
protected:
    testsupport::TestHttpServer server_;
    testsupport::TempDir folder_;
    testsupport::TempDir logs_;
};

}  // namespace

TEST_F(FailureWordsTest, ASilentServerIsATimeOutCountedPerConnection) {
    // Every answer stops after some bytes and the connection stays open.
    const std::string body = PatternBytes(3 * 400000, 31);
    testsupport::Route stalling = testsupport::Route::Bytes(body);
    stalling.pause = testsupport::Pause{100000, testsupport::kForever};
    server_.AddRoute("/stall.bin", stalling);
    // The first answer stalls; the requests after it get no answer at all.
    testsupport::Route unanswered = stalling;
    unanswered.hook =
        [](const testsupport::RecordedRequest& request) -> std::optional<testsupport::Response> {
        if (request.Header("Range") == "bytes=0-") return std::nullopt;
        testsupport::Response silent;
        silent.headerDelay = testsupport::kForever;
        return silent;
    };
    server_.AddRoute("/unanswered.bin", unanswered);

    struct Case {
        std::string path;
        std::string connections;
        size_t requests;  // the probe's, whose answer is the first attempt, and the retries
    };
    for (const Case& c : {Case{"/stall.bin", "1", 3}, Case{"/unanswered.bin", "1", 3},
                          Case{"/stall.bin", "3", 3 * 3}}) {
        SCOPED_TRACE(c.path + " -c " + c.connections);
        server_.ClearRequests();
        testsupport::TempDir folder;
        const auto run =
            RunToEnd(kProgram,
                     {"-c", c.connections, "--timeout", "1", "--retries", "3", "--retry-wait",
                      "10ms", "-d", folder.Path(), server_.Url(c.path)},
                     logs_.Path());
        ASSERT_TRUE(run.end.exited);
        EXPECT_EQ(run.end.code, 1) << run.errors;
        EXPECT_EQ(LastLine(run.errors),
                  "tessary-get: " + server_.Url(c.path) +
                      ": no data for 1 s (timed out, 3 attempts); the partial download stays: run "
                      "the same command again to resume (error -10630)");
        EXPECT_EQ(server_.RequestsFor(c.path).size(), c.requests);
        // The resume files stay for the next run.
        const std::string name = std::filesystem::path(c.path).filename().string();
        EXPECT_TRUE(std::filesystem::exists(folder.File(name + ".vlsegment_0_header")));
    }

    // Silent from the first contact: nothing stays to resume.
    testsupport::Route silent;
    silent.headerDelay = testsupport::kForever;
    server_.AddRoute("/silent.bin", silent);
    const auto probe = RunToEnd(kProgram,
                                {"--timeout", "500ms", "--retries", "2", "--retry-wait", "10ms",
                                 "-d", folder_.Path(), server_.Url("/silent.bin")},
                                logs_.Path());
    EXPECT_EQ(probe.end.code, 1) << probe.errors;
    EXPECT_EQ(LastLine(probe.errors), "tessary-get: " + server_.Url("/silent.bin") +
                                          ": no data for 500 ms (timed out, 2 attempts) "
                                          "(error -10630)");
    EXPECT_EQ(server_.RequestsFor("/silent.bin").size(), 2u);
}

TEST_F(FailureWordsTest, AHostNameThatDoesNotExistIsNamedAndNotAskedAgain) {
    // ".invalid" never resolves: the resolver says so without any network.
    const std::string unknown = "http://no-such-host.invalid/f.bin";
    server_.AddRoute("/moved", testsupport::Response::Redirect(302, unknown));
    for (const std::string& address : {unknown, server_.Url("/moved")}) {
        SCOPED_TRACE(address);
        server_.ClearRequests();
        const auto run = RunToEnd(
            kProgram, {"--retries", "4", "--retry-wait", "10ms", "-d", folder_.Path(), address},
            logs_.Path());
        EXPECT_EQ(run.end.code, 1) << run.errors;
        EXPECT_EQ(LastLine(run.errors), "tessary-get: " + address +
                                            ": cannot find the host no-such-host.invalid "
                                            "(error -10631)");
    }
    // The redirect was followed once: the name's absence is not retried.
    EXPECT_EQ(server_.RequestsFor("/moved").size(), 1u);
}

TEST_F(FailureWordsTest, ServerFailuresForNowAreRetriedOneRequestEach) {
    const std::string body = PatternBytes(50000, 32);
    testsupport::Route flaky = testsupport::Route::Bytes(body);
    flaky.script = testsupport::StatusScript({502, 504, 500, 408, 503});
    server_.AddRoute("/flaky.bin", flaky);
    const auto run = RunToEnd(kProgram,
                              {"-q", "--retries", "6", "--retry-wait", "10ms", "-d", folder_.Path(),
                               server_.Url("/flaky.bin")},
                              logs_.Path());
    EXPECT_EQ(run.end.code, 0) << run.errors;
    EXPECT_EQ(Sha256File(folder_.File("flaky.bin")), Sha256Hex(body));
    // Five failed attempts and the sixth, whose answer carries the file: each
    // one request, always asking for the range.
    const auto requests = server_.RequestsFor("/flaky.bin");
    ASSERT_EQ(requests.size(), 6u);
    for (const auto& request : requests) EXPECT_EQ(request.Header("Range"), "bytes=0-");
}
