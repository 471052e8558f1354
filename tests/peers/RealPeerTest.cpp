// Downloads from real servers on loopback: nginx (ranges, ranges switched
// off, redirects, a rate limit) and pyftpdlib (user and anonymous logins,
// restart offsets). Skipped where the server is not installed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/ResultCodes.h"
#include "common/Text.h"
#include "tests/peers/PeerProcess.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"
#include "tests/task/TaskHarness.h"

using peerstest::FindProgram;
using peerstest::FreePort;
using peerstest::PeerProcess;
using tasktest::LocalConfig;
using tasktest::RecordingListener;
using tasktest::StartTask;
using testsupport::PatternBytes;
using testsupport::Sha256File;
using testsupport::Sha256Hex;

namespace {

// Replaces each occurrence of `key`. The search goes on behind the inserted value, so a value that
// contains the key is not expanded again: "a" with key "a" and value "aa" becomes "aa" and the
// loop ends.
std::string Replaced(std::string text, const std::string& key, const std::string& value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

// A file that cannot be opened gives an empty list, because the first getline already fails.
std::vector<std::string> Lines(const std::string& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

/// Downloads `url` into a fresh folder; the file's SHA-256, empty when the
/// task did not complete.
std::string DownloadDigest(const std::string& url, const std::string& name,
                           const std::shared_ptr<downloader::CConfig>& config) {
    testsupport::TempDir folder;
    RecordingListener listener;
    auto [task, code] = StartTask(url, folder.Path(), config, listener);
    EXPECT_EQ(code, 0);
    // EXPECT_EQ records the failure but does not leave the function; without this return the wait
    // below would be for a task that did not start.
    if (code != 0) return {};
    EXPECT_TRUE(listener.WaitForEnd());
    // Lets go of the task before its file is read. The folder is removed on return, so the digest
    // has to be taken here.
    task.reset();
    // A failed task ends too, so the end alone proves nothing. The empty result cannot equal a
    // real digest and fails the caller's comparison.
    if (!listener.Saw("task complete")) return {};
    return Sha256File(folder.File(name));
}

std::string DownloadDigest(const std::string& url, const std::string& name, int connections) {
    return DownloadDigest(url, name, LocalConfig(connections));
}

// 3145851 bytes: this divides evenly by 3 but not by 2, 4 or 8, so segments of unequal length are
// covered as well.
const std::string kBody = PatternBytes(3 * 1024 * 1024 + 123, 31);

/// nginx serving one file from the configuration under tests/peers.
class NginxTest : public ::testing::Test {
protected:
    // Order matters here: the ports must be known before the configuration is written, and the
    // configuration must exist before nginx starts. A skip returns early and leaves nginx_ empty,
    // so there is nothing to stop afterwards.
    void SetUp() override {
        const std::string nginx = FindProgram("nginx");
        if (nginx.empty()) GTEST_SKIP() << "nginx is not installed";
        ::mkdir(root_.File("files").c_str(), 0755);
        testsupport::WriteFile(root_.File("files/tool.bin"), kBody);
        port_ = FreePort();
        // FreePort gives its port back before returning, so a second call may yield the same
        // number; it is repeated until the two differ.
        do tlsPort_ = FreePort();
        while (tlsPort_ == port_);
        std::ifstream in(std::string(TESSARY_PEERS_DIR) + "/nginx.conf.in");
        std::stringstream text;
        text << in.rdbuf();
        // The "@" on both sides of each key keeps "@PORT@" from matching inside "@TLSPORT@", so
        // the replacements do not depend on their order.
        std::string config = Replaced(text.str(), "@PREFIX@", prefix_.Path());
        config = Replaced(config, "@ROOT@", root_.Path());
        config = Replaced(config, "@TLSPORT@", std::to_string(tlsPort_));
        config = Replaced(config, "@PORT@", std::to_string(port_));
        config = Replaced(config, "@CERTIFICATE@", certificates_.Good().certificateFile);
        config = Replaced(config, "@KEY@", certificates_.Good().keyFile);
        testsupport::WriteFile(prefix_.File("nginx.conf"), config);
        // The process is built in place here because its arguments exist only now. -p sets the
        // folder for relative paths, and -e names the error log used even before the configuration
        // has been read.
        nginx_.emplace(
            std::vector<std::string>{nginx, "-p", prefix_.Path(), "-e", prefix_.File("error.log"),
                                     "-c", prefix_.File("nginx.conf")},
            prefix_.File("output.log"));
        // Both listeners must answer before a test may connect. If nginx ended early, for example
        // over a bad configuration, its own output becomes the failure message.
        ASSERT_TRUE(nginx_->WaitUntilListening(port_) && nginx_->WaitUntilListening(tlsPort_))
            << testsupport::ReadFile(prefix_.File("output.log"));
    }

    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::string TlsUrl(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(tlsPort_) + path;
    }
    /// A configuration that trusts the test CA.
    std::shared_ptr<downloader::CConfig> TrustingConfig(int connections) const {
        auto config = LocalConfig(connections);
        // Without this file the same TLS address is refused, as the test with LocalConfig alone
        // shows.
        config->SetCaFile(common::FromUtf8(certificates_.CaFile()));
        return config;
    }

    /// "status|range" of every request nginx logged for `path`.
    std::vector<std::string> Answers(const std::string& path) {
        std::vector<std::string> answers;
        for (const auto& line : Lines(prefix_.File("access.log"))) {
            // rfind at position 0 tests for a prefix. The space after the path keeps longer paths
            // that begin the same way from counting. What follows the first "|" is kept.
            if (line.rfind("GET " + path + " ", 0) == 0)
                answers.push_back(line.substr(line.find('|') + 1));
        }
        return answers;
    }

    testsupport::TempDir prefix_;
    testsupport::TempDir root_;
    testsupport::TestCertificates certificates_;
    std::uint16_t port_ = 0;
    std::uint16_t tlsPort_ = 0;
    // Declared last and so destroyed first: nginx is stopped before the folders it reads from and
    // logs to are removed.
    std::optional<PeerProcess> nginx_;
};

}  // namespace

TEST_F(NginxTest, RangedSegmentsArriveWhole) {
    EXPECT_EQ(DownloadDigest(Url("/files/tool.bin"), "tool.bin", 4), Sha256Hex(kBody));
    const auto answers = Answers("/files/tool.bin");
    ASSERT_EQ(answers.size(), 5u);  // the probe and one request per segment
    // The probe gets 206 as well, so it too must have asked for a range.
    for (const auto& answer : answers) EXPECT_EQ(answer.substr(0, 4), "206|") << answer;
}

TEST_F(NginxTest, RangesSwitchedOffGiveOneWholeAnswer) {
    // Four connections are requested, but a server that answers a range request with 200 sends the
    // whole file, so one download has to do.
    EXPECT_EQ(DownloadDigest(Url("/noranges/tool.bin"), "tool.bin", 4), Sha256Hex(kBody));
    const auto answers = Answers("/noranges/tool.bin");
    ASSERT_EQ(answers.size(), 2u);  // the probe and the one download
    for (const auto& answer : answers) EXPECT_EQ(answer.substr(0, 4), "200|") << answer;
}

TEST_F(NginxTest, RedirectsAreFollowedToTheFile) {
    EXPECT_EQ(DownloadDigest(Url("/hop"), "tool.bin", 3), Sha256Hex(kBody));
    EXPECT_EQ(Answers("/hop").size(), 1u);
    EXPECT_EQ(Answers("/moved").size(), 1u);
    // Three workers and the probe make 4. The redirecting paths were asked once each, so the
    // workers did not walk the chain again.
    EXPECT_EQ(Answers("/files/tool.bin").size(), 4u);  // the workers ask the final address
}

TEST_F(NginxTest, RateLimitedConnectionsStillDeliverEveryByte) {
    EXPECT_EQ(DownloadDigest(Url("/slow/tool.bin"), "tool.bin", 8), Sha256Hex(kBody));
    // Eight segments and the probe: slow answers lead to no repeated or extra requests.
    EXPECT_EQ(Answers("/slow/tool.bin").size(), 9u);
}

TEST_F(NginxTest, ConnectionLimitsOfOneAndTwoStillGiveTheExactFile) {
    // Each path gets two connections more than its limit, 3 for a limit of one and 4 for a limit
    // of two, so refusals are bound to happen.
    for (const auto& [path, connections] :
         {std::pair<std::string, int>{"/limit1/tool.bin", 3}, {"/limit2/tool.bin", 4}}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(DownloadDigest(Url(path), "tool.bin", connections), Sha256Hex(kBody));
        const auto answers = Answers(path);
        // The limit did refuse connections, and every segment still came.
        EXPECT_GT(std::count_if(answers.begin(), answers.end(),
                                [](const std::string& a) { return a.rfind("503|", 0) == 0; }),
                  0);
        // However often 503 came back, each range was served once: 3 + 1 = 4 answers for the first
        // path and 4 + 1 = 5 for the second, the probe included.
        EXPECT_EQ(std::count_if(answers.begin(), answers.end(),
                                [](const std::string& a) { return a.rfind("206|", 0) == 0; }),
                  connections + 1);
    }
}

TEST_F(NginxTest, TlsWithTheTrustedCaAndRedirectsBetweenSchemes) {
    EXPECT_EQ(DownloadDigest(TlsUrl("/files/tool.bin"), "tool.bin", TrustingConfig(4)),
              Sha256Hex(kBody));
    // Going from http up to https needs no permission, only the trusted CA.
    EXPECT_EQ(DownloadDigest(Url("/to-tls"), "tool.bin", TrustingConfig(3)), Sha256Hex(kBody));
    // Back to plain http only when the caller allows the downgrade.
    const auto downgrading = TrustingConfig(3);
    downgrading->SetAllowDowngrade(true);
    EXPECT_EQ(DownloadDigest(TlsUrl("/to-plain"), "tool.bin", downgrading), Sha256Hex(kBody));
}

// nginx over plain HTTP and over TLS as two sources of one file: both serve
// ranges of it, and the bytes are exact.
TEST_F(NginxTest, PlainAndTlsAddressesAsSourcesOfOneFile) {
    auto config = TrustingConfig(4);
    config->SetHelpSegments(true);
    config->SetSmallestHelpedPiece(64 * 1024);
    // Four connections at two per source leave work for both addresses, which the check of each
    // source's bytes below relies on.
    config->SetMaxPerSource(2);
    config->SetMirrors({common::FromUtf8(TlsUrl("/files/tool.bin"))});
    testsupport::TempDir folder;
    RecordingListener listener;
    // Started directly rather than through DownloadDigest, because the task must stay alive to be
    // asked for its sources.
    auto [task, code] = StartTask(Url("/files/tool.bin"), folder.Path(), config, listener);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(listener.WaitForEnd());
    EXPECT_TRUE(listener.Saw("task complete"));
    EXPECT_EQ(Sha256File(folder.File("tool.bin")), Sha256Hex(kBody));
    const auto sources = task->GetSources();
    ASSERT_EQ(sources.size(), 2u);
    for (const auto& source : sources) {
        // An empty reason means the source was kept to the end; the text is printed if it was
        // dropped.
        EXPECT_TRUE(source.dropReason.empty()) << common::ToUtf8(source.dropReason);
        EXPECT_GT(source.bytes, 0);
    }
    const auto answers = Answers("/files/tool.bin");
    // A lower bound, not an exact count: segments that help one another may send further range
    // requests, and the log holds the requests of both addresses.
    EXPECT_GE(std::count_if(answers.begin(), answers.end(),
                            [](const std::string& answer) { return answer.rfind("206|", 0) == 0; }),
              4);
}

TEST_F(NginxTest, TlsWithoutTheCaIsRefusedBeforeAnyFileIsMade) {
    testsupport::TempDir folder;
    RecordingListener listener;
    auto [task, code] =
        StartTask(TlsUrl("/files/tool.bin"), folder.Path(), LocalConfig(2), listener);
    // The refusal is the result of the start itself, so there is no end to wait for.
    EXPECT_EQ(code, common::code::kCertificateRejected);
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
}

namespace {

/// pyftpdlib serving one file to anonymous and to one user.
class PyFtpdTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The same interpreter is used for the import check and for the server, so a check that
        // passes also holds for the process started below.
        const std::string python = "/usr/bin/python3";
        if (std::system((python + " -c 'import pyftpdlib' 2>/dev/null").c_str()) != 0) {
            GTEST_SKIP() << "python3-pyftpdlib is not installed";
        }
        ::chmod(root_.Path().c_str(), 0755);
        testsupport::WriteFile(root_.File("tool.bin"), kBody);
        port_ = FreePort();
        // The script takes its arguments by position. MaxPerClient is called here and not in a
        // constructor, so the override of a derived fixture takes effect.
        server_.emplace(
            std::vector<std::string>{python, std::string(TESSARY_PEERS_DIR) + "/ftp_server.py",
                                     std::to_string(port_), root_.Path(), "joe", "secret",
                                     logs_.File("commands.log"), std::to_string(MaxPerClient())},
            logs_.File("output.log"));
        ASSERT_TRUE(server_->WaitUntilListening(port_))
            << testsupport::ReadFile(logs_.File("output.log"));
    }

    /// Connections one client may hold at once; 0: any number.
    virtual int MaxPerClient() const { return 0; }

    // `login` is either empty for an anonymous login or brings its own closing "@", as it is put
    // straight before the host.
    std::string Url(const std::string& login) const {
        return "ftp://" + login + "127.0.0.1:" + std::to_string(port_) + "/tool.bin";
    }

    /// The commands the server received with this prefix ("REST ", "USER ").
    std::vector<std::string> Commands(const std::string& prefix) {
        std::vector<std::string> commands;
        for (const auto& line : Lines(logs_.File("commands.log"))) {
            // The marker "] <- " is five characters long, so at + 5 is where the command begins:
            // "] <- REST 1" yields "REST 1".
            const auto at = line.find("] <- " + prefix);
            if (at != std::string::npos) commands.push_back(line.substr(at + 5));
        }
        return commands;
    }

    testsupport::TempDir root_;
    testsupport::TempDir logs_;
    std::uint16_t port_ = 0;
    // Last in the list so that the server ends before its folders are removed.
    std::optional<PeerProcess> server_;
};

}  // namespace

TEST_F(PyFtpdTest, AnonymousSegmentsRestartWhereTheyBegin) {
    EXPECT_EQ(DownloadDigest(Url(""), "tool.bin", 3), Sha256Hex(kBody));
    const auto users = Commands("USER ");
    ASSERT_FALSE(users.empty());
    // An address without a login must be sent as the user "anonymous", on each connection.
    for (const auto& user : users) EXPECT_EQ(user, "USER anonymous");
    std::vector<std::string> restarts;
    for (const auto& rest : Commands("REST ")) {
        // The probe asks "REST 1" to learn whether the server restarts at all.
        if (rest != "REST 0" && rest != "REST 1") restarts.push_back(rest);
    }
    // The second and third segments start inside the file.
    const std::int64_t third = static_cast<std::int64_t>(kBody.size()) / 3;
    // The segments connect in no fixed order, so the commands are sorted. 3145851 / 3 = 1048617
    // and twice that is 2097234; both have seven digits, so sorting as text matches sorting by
    // number.
    std::sort(restarts.begin(), restarts.end());
    EXPECT_EQ(restarts, (std::vector<std::string>{"REST " + std::to_string(third),
                                                  "REST " + std::to_string(2 * third)}));
}

TEST_F(PyFtpdTest, UserLoginDownloadsTheFile) {
    EXPECT_EQ(DownloadDigest(Url("joe:secret@"), "tool.bin", 2), Sha256Hex(kBody));
    const auto users = Commands("USER ");
    // Without this check an empty list would pass the loop below unnoticed.
    ASSERT_FALSE(users.empty());
    for (const auto& user : users) EXPECT_EQ(user, "USER joe");
}

TEST_F(PyFtpdTest, WrongPasswordEndsTheStart) {
    testsupport::TempDir folder;
    RecordingListener listener;
    auto [task, code] = StartTask(Url("joe:wrong@"), folder.Path(), LocalConfig(2), listener);
    // The start itself must fail; any negative code will do. The folder must still be empty, so no
    // file was made before the login was refused.
    EXPECT_LT(code, 0);
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
}

namespace {

/// pyftpdlib allowing one or two connections per client (421 beyond).
class PyFtpdLimitedTest : public PyFtpdTest, public ::testing::WithParamInterface<int> {
protected:
    // SetUp in the base class hands this value to the server script.
    int MaxPerClient() const override { return GetParam(); }
};

}  // namespace

TEST_P(PyFtpdLimitedTest, ConnectionsBeyondTheLimitWaitAndTheFileIsExact) {
    // Two connections more than the limit, 3 or 4, so the server has to turn some away.
    EXPECT_EQ(DownloadDigest(Url(""), "tool.bin", GetParam() + 2), Sha256Hex(kBody));
    // Proves that the limit was really hit; otherwise an exact file would say nothing about
    // waiting for a free connection.
    EXPECT_NE(testsupport::ReadFile(logs_.File("commands.log")).find("421 Too many connections"),
              std::string::npos);
}

// Runs the test with a limit of one and of two, each time with a new server and new folders.
INSTANTIATE_TEST_SUITE_P(Limits, PyFtpdLimitedTest, ::testing::Values(1, 2));
