// tessary-get over HTTPS against the test server on TLS: verification with
// the options and settings that steer it, redirects between http and https,
// and the proxy's CONNECT tunnel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "GetRun.h"
#include "tests/support/ConnectProxy.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestHttpServer.h"

namespace {

using gettest::RunGetMain;
using testsupport::PatternBytes;
using testsupport::Sha256File;
using testsupport::Sha256Hex;
using testsupport::TestCertificates;
using testsupport::TestHttpServer;

// 900011 bytes do not divide evenly by three: three times 300003 leaves 2 over. A mistake in how
// the segments share out the remainder therefore shows up in the hash.
const std::string kBody = PatternBytes(900000 + 11, 61);

// Googletest builds a new fixture object for each test, so every test starts with its own folder_,
// while the certificates are static and shared by the suite. Tests start their servers themselves,
// because the identity a server shows is what they vary.
class HttpsGetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certificates_ = new TestCertificates(); }
    static void TearDownTestSuite() {
        delete certificates_;
        // With --gtest_repeat the suite is set up again, so the pointer must not keep naming the
        // deleted object in between.
        certificates_ = nullptr;
    }

    /// Runs tessary-get on `address` into the folder with the extra arguments.
    gettest::GetRun Get(const std::string& address, std::vector<std::string> extra = {}) {
        // The request and tunnel counts of 3 in the tests rest on -c 3. -q lets a test compare the
        // whole error text with a single warning, and the 20ms wait keeps failing runs short.
        std::vector<std::string> arguments = {"-q",           "-c",   "3",  "--retries",   "2",
                                              "--retry-wait", "20ms", "-d", folder_.Path()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.push_back(address);
        return RunGetMain(arguments);
    }

    // Hidden and partial files count as entries too, so this also shows that a failed run left
    // nothing half done behind.
    bool FolderIsEmpty() const { return std::filesystem::is_empty(folder_.Path()); }

    static TestCertificates* certificates_;
    testsupport::TempDir folder_;
};

TestCertificates* HttpsGetTest::certificates_ = nullptr;

TEST_F(HttpsGetTest, TrustedCertificateDownloadsTheExactFileOverEveryConnection) {
    TestHttpServer server(0, certificates_->Good());
    server.AddBytes("/f.bin", kBody);

    const auto run = Get(server.Url("/f.bin"), {"--ca-certificate", certificates_->CaFile()});

    ASSERT_EQ(run.code, 0) << run.errors;
    EXPECT_EQ(Sha256File(folder_.File("f.bin")), Sha256Hex(kBody));
    // The probe, whose answer goes on as the first segment's, and two segments.
    EXPECT_EQ(server.RequestsFor("/f.bin").size(), 3u);
}

TEST_F(HttpsGetTest, AnInheritedCaSettingNeverReplacesTheSystemStore) {
    TestHttpServer server(0, certificates_->Good());
    server.AddBytes("/f.bin", kBody);
    ::setenv("TESSARY_CA_FILE", certificates_->CaFile().c_str(), 1);
    // The command runs inside this process and so sees the variable just set. It is unset right
    // after the call, before any check, so that no later test inherits it.
    const auto run = Get(server.Url("/f.bin"));
    ::unsetenv("TESSARY_CA_FILE");

    // The test CA is in no system store: only --ca-certificate trusts it.
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.errors.find("error -10621"), std::string::npos) << run.errors;
    EXPECT_TRUE(FolderIsEmpty());
    // The run must stop in the TLS handshake: no request, and so no path or header, reached the
    // server.
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(HttpsGetTest, RefusedCertificatesFailCleanlyAndInsecurePassesThem) {
    // Each identity gets a server of its own, so the request and connection counts below start
    // from zero in every round.
    for (const auto& identity :
         {certificates_->Untrusted(), certificates_->WrongHost(), certificates_->Expired()}) {
        SCOPED_TRACE(identity.certificateFile);
        TestHttpServer server(0, identity);
        server.AddBytes("/f.bin", kBody);

        // An inherited setting never turns the checks off here; only --insecure does.
        ::setenv("TESSARY_TLS_INSECURE", "1", 1);
        // The test CA is passed here as well, so the refusal cannot be put down to a missing
        // --ca-certificate.
        const auto refused =
            Get(server.Url("/f.bin"), {"--ca-certificate", certificates_->CaFile()});
        ::unsetenv("TESSARY_TLS_INSECURE");
        EXPECT_EQ(refused.code, 1);
        EXPECT_NE(refused.errors.find("error -10621"), std::string::npos) << refused.errors;
        EXPECT_NE(refused.errors.find("; use --ca-certificate FILE to trust its issuer, or "
                                      "--insecure at your risk"),
                  std::string::npos)
            << refused.errors;
        // The reason is named: "self-signed", "not for host", "expired".
        EXPECT_NE(refused.errors.find("server certificate refused: "), std::string::npos)
            << refused.errors;
        EXPECT_TRUE(FolderIsEmpty());
        EXPECT_TRUE(server.Requests().empty());
        // Get passes --retries 2, so a retried refusal would show more than one connection. This
        // count has to come before the --insecure run, which connects to the same server.
        EXPECT_EQ(server.ConnectionCount(), 1);  // a refused certificate is not retried

        const auto passed = Get(server.Url("/f.bin"), {"--insecure"});
        ASSERT_EQ(passed.code, 0) << passed.errors;
        // The whole text is compared: the warning appears in spite of -q, and nothing else does.
        EXPECT_EQ(passed.errors,
                  "tessary-get: warning: --insecure: HTTPS certificates are not checked, so "
                  "anyone on the way can read and change the downloads\n");
        EXPECT_EQ(Sha256File(folder_.File("f.bin")), Sha256Hex(kBody));
        // The next round expects an empty folder after its refusal, and needs the name f.bin to be
        // free again.
        std::filesystem::remove(folder_.File("f.bin"));
    }
}

TEST_F(HttpsGetTest, RedirectsBetweenHttpAndHttpsAreProbedByTheRightKind) {
    // Both servers must be running before any route is added, since each redirect needs the other
    // server's address.
    TestHttpServer plain;
    TestHttpServer secure(0, certificates_->Good());
    plain.AddRoute("/start", testsupport::Response::Redirect(302, secure.Url("/middle")));
    secure.AddRoute("/middle", testsupport::Response::Redirect(302, plain.Url("/end.bin")));
    plain.AddBytes("/end.bin", kBody);
    plain.AddRoute("/to-https", testsupport::Response::Redirect(301, secure.Url("/secure.bin")));
    secure.AddBytes("/secure.bin", kBody);

    // http -> https -> http: the workers fetch from the plain server.
    const auto round = Get(plain.Url("/start"),
                           {"--ca-certificate", certificates_->CaFile(), "--allow-downgrade"});
    ASSERT_EQ(round.code, 0) << round.errors;
    // The file is named after the address the redirects end at, not after /start.
    EXPECT_EQ(Sha256File(folder_.File("end.bin")), Sha256Hex(kBody));
    // One request for /middle against three for /end.bin: the redirects are followed once, by the
    // probe, and the other connections go straight to the final address.
    EXPECT_EQ(secure.RequestsFor("/middle").size(), 1u);
    EXPECT_EQ(plain.RequestsFor("/end.bin").size(), 3u);

    // http -> https: the workers speak TLS.
    const auto up = Get(plain.Url("/to-https"), {"--ca-certificate", certificates_->CaFile()});
    ASSERT_EQ(up.code, 0) << up.errors;
    EXPECT_EQ(Sha256File(folder_.File("secure.bin")), Sha256Hex(kBody));
    EXPECT_EQ(secure.RequestsFor("/secure.bin").size(), 3u);
}

TEST_F(HttpsGetTest, ThroughTheProxyEveryConnectionIsATunnel) {
    TestHttpServer server(0, certificates_->Good());
    server.AddBytes("/f.bin", kBody);
    testsupport::ConnectProxy proxy;

    const auto run =
        Get(server.Url("/f.bin"), {"--ca-certificate", certificates_->CaFile(), "--proxy",
                                   "127.0.0.1:" + std::to_string(proxy.Port())});

    ASSERT_EQ(run.code, 0) << run.errors;
    EXPECT_EQ(Sha256File(folder_.File("f.bin")), Sha256Hex(kBody));
    // The probe's tunnel goes on as the first segment's.
    const std::vector<std::string> expected(
        3, "CONNECT 127.0.0.1:" + std::to_string(server.Port()) + " HTTP/1.1");
    // The three lines are identical, so the order in which the connections reach the proxy does
    // not matter. A fourth tunnel or a request of another kind would fail the comparison.
    EXPECT_EQ(proxy.RequestLines(), expected);
}

}  // namespace
