// The HTTPS probe against the test server on TLS, with certificates made at
// test time: only a certificate the trusted CA signed for the host passes,
// and a refusal names its reason.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/model/Config.h"
#include "downloader/protocol/HttpsServerFile.h"
#include "tests/protocol/ProbeHelpers.h"
#include "tests/support/ConnectProxy.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestHttpServer.h"

namespace {

using common::FromUtf8;
using downloader::CConfig;
using downloader::CHttpsServerFile;
using testsupport::TestCertificates;
using testsupport::TlsIdentity;
namespace code = common::code;

// GoogleTest runs the static set-up and tear-down once for each suite, and HttpsCertificateTest
// inherits both. Each of the two suites therefore makes its own certificates and keeps them in the
// same static pointer, one suite after the other. The pointer is valid only while a suite is
// running.
class HttpsProbeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certificates_ = new TestCertificates(); }
    static void TearDownTestSuite() {
        delete certificates_;
        certificates_ = nullptr;
    }

    // Each call returns a fresh configuration, so a test can add proxy settings or allow
    // downgrades without touching another probe's settings. With trustTestCa false the test CA is
    // not named, so even the good certificate has no known issuer.
    static std::shared_ptr<CConfig> Config(bool trustTestCa, bool insecure) {
        auto config = std::make_shared<CConfig>();
        config->SetConnectTimeout(5000);
        config->SetCaFile(trustTestCa ? FromUtf8(certificates_->CaFile()) : L"");
        config->SetTlsInsecure(insecure);
        return config;
    }

    static TestCertificates* certificates_;
};

TestCertificates* HttpsProbeTest::certificates_ = nullptr;

struct CertificateCase {
    const char* name;
    // Holds a way to get the identity, not the identity itself. GoogleTest builds the table of
    // cases before any suite set-up runs, when certificates_ is still null, so the test body makes
    // the call later.
    std::function<TlsIdentity(const TestCertificates&)> identity;
    bool trustTestCa;
    // Expected from the probe that has verification on. The second probe, with verification off,
    // must succeed whatever stands here.
    int32_t result;
    const char* reason;  ///< in the error message; empty on success
};

// Failure messages name the case rather than its bytes.
void PrintTo(const CertificateCase& c, std::ostream* os) { *os << c.name; }

class HttpsCertificateTest : public HttpsProbeTest,
                             public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(HttpsCertificateTest, OnlyATrustedCertificateForTheHostPasses) {
    const CertificateCase& c = GetParam();
    // The suite's certificates exist by now, so the case's member function can be called on them.
    testsupport::TestHttpServer server(0, c.identity(*certificates_));
    server.AddBytes("/f.bin", std::string(5000, 'x'));
    // Has to be in place before the first probe is made, since it sees only lines written during
    // its lifetime. It also stays active for the unchecked probe, whose warning is looked up at
    // the end.
    probetest::CapturedLog log;

    CHttpsServerFile probe(FromUtf8(server.Url("/f.bin")), {}, Config(c.trustTestCa, false));
    EXPECT_EQ(probe.Probe(), c.result);
    // The accepted case stops here. It has no reason to search for, and its server did receive
    // requests, so the checks for a refusal do not apply to it.
    if (c.result == code::kSuccess) {
        EXPECT_EQ(probe.GetFileSize(), 5000);
        EXPECT_TRUE(probe.IsRangeSupported());
        return;
    }
    // The reason may be any part of the error message, but in the log it must directly follow the
    // fixed prefix.
    EXPECT_NE(common::ToUtf8(probe.GetErrorMessage()).find(c.reason), std::string::npos)
        << common::ToUtf8(probe.GetErrorMessage());
    EXPECT_NE(log.Text().find("Certificate verification failed: " + std::string(c.reason)),
              std::string::npos)
        << log.Text();
    // Must come before the unchecked probe, which does send requests to this same server.
    EXPECT_TRUE(server.Requests().empty());  // nothing went to an unchecked server

    // Turning checks off passes the same server, with a warning.
    CHttpsServerFile unchecked(FromUtf8(server.Url("/f.bin")), {}, Config(c.trustTestCa, true));
    EXPECT_EQ(unchecked.Probe(), code::kSuccess);
    EXPECT_EQ(unchecked.GetFileSize(), 5000);
    // Has() compares the priority and the whole line, so rewording the warning in the product
    // breaks this check.
    EXPECT_TRUE(log.Has(common::kLogWarning,
                        "HTTPS certificates are not verified: the server is not authenticated"));
}

// The good certificate appears twice, with and without the CA, to show that trust alone decides
// between them. The other three cases trust the CA, so their refusal comes from the certificate.
// The closing lambda turns the name field into the end of the test's name, for example
// ".../Expired", so names must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpsCertificateTest,
    ::testing::Values(CertificateCase{"Trusted", &TestCertificates::Good, true, code::kSuccess, ""},
                      CertificateCase{"NotInTheSystemStore", &TestCertificates::Good, false,
                                      code::kCertificateRejected,
                                      "unable to get local issuer certificate"},
                      CertificateCase{"Untrusted", &TestCertificates::Untrusted, true,
                                      code::kCertificateRejected, "self-signed certificate"},
                      CertificateCase{"WrongHost", &TestCertificates::WrongHost, true,
                                      code::kCertificateRejected,
                                      "certificate is not for host 127.0.0.1"},
                      CertificateCase{"Expired", &TestCertificates::Expired, true,
                                      code::kCertificateRejected, "certificate has expired"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpsProbeTest, AHostNameIsCheckedAgainstTheCertificateToo) {
    testsupport::TestHttpServer server(0, certificates_->Good());
    server.AddBytes("/f.bin", "abc");
    const std::string port = std::to_string(server.Port());

    CHttpsServerFile byName(FromUtf8("https://localhost:" + port + "/f.bin"), {},
                            Config(true, false));
    EXPECT_EQ(byName.Probe(), code::kSuccess);
}

TEST_F(HttpsProbeTest, ThroughAProxyTheConnectionIsATunnel) {
    testsupport::TestHttpServer server(0, certificates_->Good());
    server.AddBytes("/f.bin", std::string(700, 'y'));
    testsupport::ConnectProxy proxy;
    auto config = Config(true, false);
    // The proxy is set before the probe is made, on the configuration the probe is given.
    config->SetProxyHost(L"127.0.0.1");
    config->SetProxyPort(proxy.Port());

    CHttpsServerFile probe(FromUtf8(server.Url("/f.bin")), {}, config);
    EXPECT_EQ(probe.Probe(), code::kSuccess);
    EXPECT_EQ(probe.GetFileSize(), 700);
    // A fatal check, because front() on an empty list is undefined behaviour.
    ASSERT_FALSE(proxy.RequestLines().empty());
    // The proxy learns only the host and port of the target. The path must not show up in its
    // first request line.
    EXPECT_EQ(proxy.RequestLines().front(),
              "CONNECT 127.0.0.1:" + std::to_string(server.Port()) + " HTTP/1.1");
    // Inside the tunnel the request names only the path.
    ASSERT_FALSE(server.Requests().empty());
    EXPECT_EQ(server.Requests().front().target, "/f.bin");
}

// One bound for the whole chain: an http <-> https loop ends, and every hop counts.
TEST_F(HttpsProbeTest, RedirectsBetweenHttpAndHttpsShareOneBound) {
    // Both servers have to exist before either route is added, since each route needs the other
    // server's address.
    testsupport::TestHttpServer secure(0, certificates_->Good());
    testsupport::TestHttpServer plain;
    testsupport::Route toPlain(testsupport::Response::Redirect(302, plain.Url("/loop")));
    secure.AddRoute("/loop", toPlain);
    testsupport::Route toSecure(testsupport::Response::Redirect(302, secure.Url("/loop")));
    plain.AddRoute("/loop", toSecure);
    auto config = Config(true, false);
    // Without this the chain would stop at the first step from https to http, with 302 as the
    // result, and would not reach the bound.
    config->SetAllowDowngrade(true);

    const probetest::PlannerView view =
        probetest::ProbeLikePlanner(FromUtf8(plain.Url("/loop")), {}, config);

    EXPECT_EQ(view.result, code::kTooManyRepeats);
    // The first request is not a redirect, hence the + 1. Were the bound 4, there would be five
    // requests: three to the plain server, where the chain starts, and two to the secure one.
    EXPECT_EQ(plain.Requests().size() + secure.Requests().size(),
              static_cast<size_t>(downloader::CHttpServerFile::kMaxRedirects) + 1);
}

TEST_F(HttpsProbeTest, HttpsToHttpRedirectOnlyWhenAllowed) {
    testsupport::TestHttpServer secure(0, certificates_->Good());
    testsupport::TestHttpServer plain;
    plain.AddBytes("/f.bin", "abc");
    secure.AddRoute("/f.bin", testsupport::Response::Redirect(302, plain.Url("/f.bin")));

    // The refused run has to come first. Requests to the plain server add up over both rounds, so
    // the count is 0 after the refusal and 1 after the allowed run; in the other order the refusal
    // would find 1.
    for (const bool allowed : {false, true}) {
        auto config = Config(true, false);
        config->SetAllowDowngrade(allowed);
        CHttpsServerFile probe(FromUtf8(secure.Url("/f.bin")), {}, config);
        // A refused redirect ends with the status of the redirect itself.
        EXPECT_EQ(probe.Probe(), allowed ? code::kSuccess : code::HttpStatus(302));
        EXPECT_EQ(plain.Requests().size(), allowed ? 1u : 0u);
    }
}

// Any target without TLS is a downgrade: ftp:// too, before another probe takes it.
TEST_F(HttpsProbeTest, HttpsToFtpRedirectOnlyWhenAllowed) {
    testsupport::TestHttpServer secure(0, certificates_->Good());
    secure.AddRoute("/f.bin", testsupport::Response::Redirect(301, "ftp://127.0.0.1:1/f.bin"));

    for (const bool allowed : {false, true}) {
        auto config = Config(true, false);
        config->SetAllowDowngrade(allowed);
        CHttpsServerFile probe(FromUtf8(secure.Url("/f.bin")), {}, config);
        // Even when allowed, this probe does not fetch ftp. It ends with kSchemeNotFound, the code
        // on which ProbeLikePlanner asks the factory for another probe, so no ftp server is needed
        // here. The error text stays empty because nothing was refused.
        EXPECT_EQ(probe.Probe(), allowed ? code::kSchemeNotFound : code::HttpStatus(301));
        EXPECT_EQ(probe.GetErrorMessage(), allowed ? L"" : L"redirect from https to ftp refused");
    }
}

// Names are checked by the same rule as addresses, with the reason in the error.
TEST_F(HttpsProbeTest, AWrongHostByNameIsARefusedCertificate) {
    testsupport::TestHttpServer server(0, certificates_->WrongHost());
    server.AddBytes("/f.bin", "abc");

    CHttpsServerFile probe(
        FromUtf8("https://localhost:" + std::to_string(server.Port()) + "/f.bin"), {},
        Config(true, false));
    EXPECT_EQ(probe.Probe(), code::kCertificateRejected);
    // Compares the whole message, where the table test accepts the reason as a part of it.
    EXPECT_EQ(probe.GetErrorMessage(), L"certificate is not for host localhost");
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(HttpsProbeTest, TheTunnelCarriesTheProxyLogin) {
    testsupport::TestHttpServer server(0, certificates_->Good());
    server.AddBytes("/f.bin", "abc");
    testsupport::ConnectProxy proxy;
    auto config = Config(true, false);
    config->SetProxyHost(L"127.0.0.1");
    config->SetProxyPort(proxy.Port());
    config->SetProxyUser(L"u");
    config->SetProxyPassword(L"s3cret");

    CHttpsServerFile probe(FromUtf8(server.Url("/f.bin")), {}, config);
    EXPECT_EQ(probe.Probe(), code::kSuccess);
    ASSERT_FALSE(proxy.RequestHeads().empty());
    // Basic sends user, colon and password as base64. The line breaks on both sides of the search
    // text make it match one complete header line.
    EXPECT_NE(proxy.RequestHeads().front().find("\r\nProxy-Authorization: Basic dTpzM2NyZXQ=\r\n"),
              std::string::npos)
        << proxy.RequestHeads().front();
    // The login is the proxy's: the server behind the tunnel never sees it.
    EXPECT_FALSE(server.Requests().at(0).HasHeader("Proxy-Authorization"));
}

}  // namespace
