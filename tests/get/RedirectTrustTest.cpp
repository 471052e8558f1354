// What tessary-get hands to other hosts: credentials and cookies stay with
// the address's own scheme, host and port unless --location-trusted;
// https never becomes http without --allow-downgrade; a proxy login reaches
// the proxy; no_proxy holds for the hosts redirects lead to.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "CountingRelay.h"
#include "GetRun.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestFtpServer.h"
#include "tests/support/TestHttpServer.h"

namespace {

using gettest::RunGetMain;
using testsupport::PatternBytes;
using testsupport::Response;
using testsupport::Sha256File;
using testsupport::Sha256Hex;
using testsupport::TestHttpServer;

const std::string kBody = PatternBytes(300000, 71);

class RedirectTrustTest : public ::testing::Test {
protected:
    RedirectTrustTest() {
        first_.AddRoute("/moved", Response::Redirect(302, second_.Url("/f.bin")));
        second_.AddBytes("/f.bin", kBody);
    }

    gettest::GetRun Get(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"-q", "--overwrite", "-d", folder_.Path()});
        return RunGetMain(arguments);
    }

    /// The value of `header` in each request of `server` for `path`.
    static std::vector<std::string> Values(const TestHttpServer& server, const std::string& path,
                                           const std::string& header) {
        std::vector<std::string> values;
        for (const auto& request : server.RequestsFor(path))
            values.push_back(request.Header(header).value_or("(none)"));
        return values;
    }

    TestHttpServer first_;
    TestHttpServer second_;  // another port: another origin
    testsupport::TempDir folder_;
};

TEST_F(RedirectTrustTest, CredentialsAndCookiesStayWithTheirOrigin) {
    const auto run = Get({"-u", "al:pw", "-H", "Cookie: a=1", first_.Url("/moved")});
    ASSERT_EQ(run.code, 0) << run.errors;
    EXPECT_EQ(Sha256File(folder_.File("moved")), Sha256Hex(kBody));
    EXPECT_EQ(Values(first_, "/moved", "Authorization"),
              std::vector<std::string>{"Basic YWw6cHc="});
    for (const auto& header : {"Authorization", "Cookie"})
        for (const auto& value : Values(second_, "/f.bin", header))
            EXPECT_EQ(value, "(none)") << header;

    second_.ClearRequests();
    const auto trusted = Get({"--location-trusted", "-u", "al:pw", first_.Url("/moved")});
    ASSERT_EQ(trusted.code, 0) << trusted.errors;
    const auto values = Values(second_, "/f.bin", "Authorization");
    ASSERT_FALSE(values.empty());
    for (const auto& value : values) EXPECT_EQ(value, "Basic YWw6cHc=");
}

TEST_F(RedirectTrustTest, ALoginRefusedWhereItWasWithheldSaysSo) {
    second_.AddRoute("/locked", Response::Status(401));
    first_.AddRoute("/to-locked", Response::Redirect(302, second_.Url("/locked")));
    first_.AddRoute("/locked", Response::Status(401));

    const auto withheld = Get({"-u", "al:pw", first_.Url("/to-locked")});
    EXPECT_EQ(withheld.code, 1);
    EXPECT_NE(withheld.errors.find("login refused by the server: credentials withheld from "
                                   "http://127.0.0.1:" +
                                   std::to_string(second_.Port()) +
                                   ", which a redirect named; --location-trusted sends them "
                                   "there too (error -10501)"),
              std::string::npos)
        << withheld.errors;
    EXPECT_EQ(Values(second_, "/locked", "Authorization"), std::vector<std::string>{"(none)"});

    // Refused where it was sent: a wrong login, nothing to trust.
    const auto refused = Get({"-u", "al:pw", first_.Url("/locked")});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.errors.find("login refused by the server (error -10501)"), std::string::npos)
        << refused.errors;
    EXPECT_EQ(refused.errors.find("--location-trusted"), std::string::npos) << refused.errors;
}

TEST_F(RedirectTrustTest, ANetrcEntryGoesOnlyToItsMachine) {
    testsupport::WriteFile(folder_.File("netrc"), "machine 127.0.0.1 login net password rc\n");
    // The redirect names "localhost": another machine, though the same computer.
    first_.AddRoute(
        "/elsewhere",
        Response::Redirect(302, "http://localhost:" + std::to_string(second_.Port()) + "/f.bin"));
    const auto run = Get({"--netrc-file", folder_.File("netrc"), first_.Url("/elsewhere")});
    ASSERT_EQ(run.code, 0) << run.errors;
    EXPECT_EQ(Values(first_, "/elsewhere", "Authorization"),
              std::vector<std::string>{"Basic bmV0OnJj"});
    const auto values = Values(second_, "/f.bin", "Authorization");
    ASSERT_FALSE(values.empty());
    for (const auto& value : values) EXPECT_EQ(value, "(none)");
}

TEST(RedirectDowngradeTest, HttpsNeverLeadsToPlainHttpOrFtpWithoutTheOption) {
    testsupport::TestCertificates certificates;
    TestHttpServer secure(0, certificates.Good());
    TestHttpServer plain;
    testsupport::TestFtpServer ftp;
    secure.AddRoute("/down", Response::Redirect(302, plain.Url("/f.bin")));
    secure.AddRoute("/to-ftp", Response::Redirect(301, ftp.Url("/f.bin")));
    plain.AddBytes("/f.bin", kBody);
    ftp.AddFile("/f.bin", kBody);
    for (const auto& [path, target] :
         std::vector<std::pair<std::string, std::string>>{{"/down", "http"}, {"/to-ftp", "ftp"}}) {
        SCOPED_TRACE(path);
        testsupport::TempDir folder;
        std::vector<std::string> arguments = {
            "-q", "-d", folder.Path(), "--ca-certificate", certificates.CaFile(), secure.Url(path)};
        const auto refused = RunGetMain(arguments);
        EXPECT_EQ(refused.code, 1);
        EXPECT_NE(refused.errors.find("redirect from https to " + target +
                                      " refused; --allow-downgrade follows it"),
                  std::string::npos)
            << refused.errors;
        EXPECT_TRUE(plain.Requests().empty());
        EXPECT_TRUE(ftp.Commands().empty());
        EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));

        arguments.insert(arguments.end() - 1, "--allow-downgrade");
        const auto allowed = RunGetMain(arguments);
        ASSERT_EQ(allowed.code, 0) << allowed.errors;
        EXPECT_EQ(Sha256File(folder.File("f.bin")), Sha256Hex(kBody));
        plain.ClearRequests();
        ftp.ClearCommands();
    }
}

TEST(ProxyLoginTest, TheProxyGetsItsLoginAndNoProxyHoldsForRedirects) {
    TestHttpServer server;
    server.AddBytes("/f.bin", kBody);
    server.AddRoute(
        "/moved",
        Response::Redirect(302, "http://localhost:" + std::to_string(server.Port()) + "/f.bin"));
    gettest::CountingRelay proxy(server.Port());
    std::string proxyAddress = proxy.Url("");
    proxyAddress.insert(proxyAddress.find("://") + 3, "u%40x:p%3Aw@");
    testsupport::TempDir folder;

    const auto run = RunGetMain({"-q", "-d", folder.Path(), "--proxy", proxyAddress,
                                 "http://tessary-proxied.invalid:8123/f.bin"});
    ASSERT_EQ(run.code, 0) << run.errors;
    const auto connections = proxy.Connections();
    ASSERT_FALSE(connections.empty());
    for (const auto& connection : connections)  // "u@x:p:w"
        EXPECT_NE(connection.requestHead.find("\r\nProxy-Authorization: Basic dUB4OnA6dw==\r\n"),
                  std::string::npos)
            << connection.requestHead;

    // Through the proxy to the first host, direct to the host the redirect
    // names: a proxy is asked with the absolute address.
    ::setenv("no_proxy", "localhost", 1);
    server.ClearRequests();
    const auto redirected = RunGetMain({"-q", "--overwrite", "-d", folder.Path(), "--proxy",
                                        proxyAddress, "http://tessary-proxied.invalid:8123/moved"});
    ::unsetenv("no_proxy");
    ASSERT_EQ(redirected.code, 0) << redirected.errors;
    const auto moved = server.RequestsFor("/moved");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].target, "http://tessary-proxied.invalid:8123/moved");
    const auto direct = server.RequestsFor("/f.bin");
    ASSERT_FALSE(direct.empty());
    for (const auto& request : direct) EXPECT_EQ(request.target, "/f.bin");
}

TEST(ProxyLoginTest, AProxyThatRefusesTheLoginIsNamed) {
    // A proxy that wants another login: 407 to every request, CONNECT too.
    TestHttpServer proxy;
    proxy.SetFallback(Response::Status(407));
    const std::string proxyName = "127.0.0.1:" + std::to_string(proxy.Port());
    const std::string expected = "the proxy " + proxyName +
                                 " refused the login (HTTP 407); check the user and password in "
                                 "--proxy or http_proxy";
    testsupport::TempDir folder;
    for (const std::string address :
         {"http://tessary-proxied.invalid:8123/f.bin", "https://tessary-proxied.invalid/f.bin"}) {
        SCOPED_TRACE(address);
        proxy.ClearRequests();
        const auto run = RunGetMain({"-q", "-d", folder.Path(), "--retry-wait", "10ms", "--proxy",
                                     "http://al:wrong@" + proxyName, address});
        EXPECT_EQ(run.code, 1);
        EXPECT_NE(run.errors.find(expected), std::string::npos) << run.errors;
        // A refused login is not asked again in other forms or later.
        EXPECT_EQ(proxy.Requests().size(), 1u);
        EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
    }
}

TEST(ProxySchemeTest, OnlyAnHttpProxyIsUsedAndNoOtherGetsTheLogin) {
    TestHttpServer server;
    server.AddBytes("/f.bin", kBody);
    // Whatever reaches the "proxy" is recorded and passed on to the server.
    gettest::CountingRelay proxy(server.Port());
    const std::string proxyPlace = proxy.Url("").substr(std::string("http://").size());
    const std::string at = "alice:hunter2@" + proxyPlace;
    const std::string plain = server.Url("/f.bin");
    const std::string secure = "https://127.0.0.1:" + std::to_string(server.Port()) + "/f.bin";
    struct Case {
        std::string variable;  // empty: --proxy
        std::string proxy;
        std::string address;
        int code;
        std::string named;
    };
    const std::vector<Case> cases = {
        {"", "socks5://" + at, plain, 2, "proxy scheme socks5:// in --proxy is not supported"},
        {"", "https://" + at, plain, 2, "proxy scheme https:// in --proxy is not supported"},
        {"https_proxy", "https://" + at, secure, 1,
         "proxy scheme https:// in https_proxy is not supported"},
        {"HTTPS_PROXY", "socks5h://" + at, secure, 1,
         "proxy scheme socks5h:// in HTTPS_PROXY is not supported"},
        {"http_proxy", "HTTPS://" + at, plain, 1,
         "proxy scheme HTTPS:// in http_proxy is not supported"},
        {"ALL_PROXY", "socks4://" + at, plain, 1,
         "proxy scheme socks4:// in ALL_PROXY is not supported"},
    };
    testsupport::TempDir folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable + " " + c.proxy);
        std::vector<std::string> arguments = {"-q", "-d", folder.Path()};
        if (c.variable.empty()) arguments.insert(arguments.end(), {"--proxy", c.proxy});
        arguments.push_back(c.address);
        if (!c.variable.empty()) ::setenv(c.variable.c_str(), c.proxy.c_str(), 1);
        const auto run = RunGetMain(arguments);
        if (!c.variable.empty()) ::unsetenv(c.variable.c_str());
        EXPECT_EQ(run.code, c.code);
        EXPECT_NE(run.errors.find(c.named), std::string::npos) << run.errors;
        EXPECT_EQ(run.errors.find("hunter2"), std::string::npos) << run.errors;
    }
    EXPECT_TRUE(proxy.Connections().empty());
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));

    // all_proxy serves as curl reads it, when the scheme's own variable is unset.
    const std::string viaAll = proxy.Url("");
    ::setenv("all_proxy", viaAll.c_str(), 1);
    const auto through = RunGetMain({"-q", "-d", folder.Path(), plain});
    ::unsetenv("all_proxy");
    ASSERT_EQ(through.code, 0) << through.errors;
    EXPECT_FALSE(proxy.Connections().empty());
    EXPECT_EQ(Sha256File(folder.File("f.bin")), Sha256Hex(kBody));
}

// no_proxy names the first host only: the host a redirect names is reached
// through the proxy. The test server listens on 127.0.0.1 alone, so a direct
// connection to 127.0.0.2 would be refused.
TEST(ProxyLoginTest, ARedirectAwayFromANoProxyHostGoesThroughTheProxy) {
    TestHttpServer server;
    server.AddBytes("/f.bin", kBody);
    const std::string other = "http://127.0.0.2:" + std::to_string(server.Port()) + "/f.bin";
    server.AddRoute("/moved", Response::Redirect(302, other));
    gettest::CountingRelay proxy(server.Port());
    testsupport::TempDir folder;

    ::setenv("http_proxy", proxy.Url("").c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1", 1);
    const auto run = RunGetMain({"-q", "-d", folder.Path(), server.Url("/moved")});
    ::unsetenv("http_proxy");
    ::unsetenv("no_proxy");
    ASSERT_EQ(run.code, 0) << run.errors;
    const auto moved = server.RequestsFor("/moved");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].target, "/moved");  // direct
    const auto proxied = server.RequestsFor("/f.bin");
    ASSERT_FALSE(proxied.empty());
    for (const auto& request : proxied) EXPECT_EQ(request.target, other);
    EXPECT_FALSE(proxy.Connections().empty());
    // No login was given, so none goes to the proxy (not even an empty one).
    for (const auto& connection : proxy.Connections())
        EXPECT_EQ(connection.requestHead.find("Proxy-Authorization"), std::string::npos)
            << connection.requestHead;
    EXPECT_EQ(Sha256File(folder.File("f.bin")), Sha256Hex(kBody));
}

}  // namespace
