/*
 * Checks which probe the factory makes for an address and what happens when a redirect leads to
 * another scheme. The first tests call the factory directly and look at the probe's type, address,
 * headers and configuration. The redirect tests run ProbeLikePlanner against local servers, where
 * a probe that ends with kSchemeNotFound hands its new address back to the factory. KindOf turns
 * the resulting pointer into a value both groups can compare, with kNone for a null pointer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/Text.h"
#include "downloader/protocol/FtpServerFile.h"
#include "downloader/protocol/HttpServerFile.h"
#include "downloader/protocol/HttpsServerFile.h"
#include "downloader/protocol/ServerFileFactory.h"
#include "tests/protocol/ProbeHelpers.h"
#include "tests/support/TestFtpServer.h"
#include "tests/support/TestHttpServer.h"

namespace {

using common::FromUtf8;
using downloader::CConfig;
using downloader::CFtpServerFile;
using downloader::CHttpServerFile;
using downloader::CServerFileFactory;
namespace code = common::code;

enum class Kind { kNone, kHttp, kHttps, kFtp };

Kind KindOf(const std::shared_ptr<downloader::CServerFile>& probe) {
    if (!probe) return Kind::kNone;
    // Https is asked before http, so a probe that also casts to CHttpServerFile still counts as
    // kHttps.
    if (std::dynamic_pointer_cast<downloader::CHttpsServerFile>(probe)) return Kind::kHttps;
    if (std::dynamic_pointer_cast<CHttpServerFile>(probe)) return Kind::kHttp;
    if (std::dynamic_pointer_cast<CFtpServerFile>(probe)) return Kind::kFtp;
    // Marks the test as failed but does not leave the function, so a value must still be returned.
    ADD_FAILURE() << "a probe of an unknown kind";
    return Kind::kNone;
}

TEST(ServerFileFactoryTest, SchemePicksTheProbeKind) {
    const auto config = std::make_shared<CConfig>();
    // The scheme counts in any letter case. An address that does not parse gives no probe, just
    // like an unknown scheme.
    const std::vector<std::pair<std::wstring, Kind>> cases = {
        {L"http://h.example/f.exe", Kind::kHttp},
        {L"HTTP://H.EXAMPLE/f.exe", Kind::kHttp},
        {L"ftp://h.example/f.exe", Kind::kFtp},
        {L"ftp://user:pw@h.example/f.exe", Kind::kFtp},
        {L"https://h.example/f.exe", Kind::kHttps},
        {L"HTTPS://h.example/f.exe", Kind::kHttps},
        {L"Ftp://h.example/f.exe", Kind::kFtp},
        {L"gopher://h.example/f.exe", Kind::kNone},
        {L"file:///tmp/f.exe", Kind::kNone},
        {L"http://h.example:99999999/f", Kind::kNone},  // does not parse
        {L"no address at all", Kind::kNone},
        {L"", Kind::kNone},
    };
    for (const auto& [url, kind] : cases) {
        const auto probe = CServerFileFactory::Instance()->CreateServerFile(url, {}, config);
        EXPECT_EQ(KindOf(probe), kind) << common::ToUtf8(url);
        if (probe) {
            // The address must come back exactly as given, with its capitals and any login in it.
            EXPECT_EQ(probe->GetUrl(), url);
        }
    }
}

TEST(ServerFileFactoryTest, ProbeSharesTheConfigurationAndCopiesTheHeaders) {
    const auto config = std::make_shared<CConfig>();
    downloader::HeaderMap headers{{L"Cookie", L"k=v"}};
    const auto probe =
        CServerFileFactory::Instance()->CreateServerFile(L"http://h.example/", headers, config);
    // Emptied after the probe was made: a probe that only referred to this map would now show no
    // headers.
    headers.clear();

    EXPECT_EQ(probe->GetHeaders(), (downloader::HeaderMap{{L"Cookie", L"k=v"}}));
    // The local pointer accounts for one owner, so a higher count means that the probe holds the
    // same configuration object.
    EXPECT_GT(config.use_count(), 1);
}

TEST(ServerFileFactoryTest, ThreadsStartingTogetherGetOneFactory) {
    std::shared_ptr<CServerFileFactory> first;
    std::shared_ptr<CServerFileFactory> second;
    std::thread a([&first] { first = CServerFileFactory::Instance(); });
    std::thread b([&second] { second = CServerFileFactory::Instance(); });
    // Both threads write to locals of this test, so they must be joined before the results are
    // read.
    a.join();
    b.join();

    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, CServerFileFactory::Instance());
}

TEST(ServerFileFactoryTest, HttpRedirectToFtpIsProbedByTheFtpProbe) {
    testsupport::TestFtpServer ftp;
    ftp.AddFile("/pub/setup.exe", std::string(2048, 'x'));
    testsupport::TestHttpServer http;
    testsupport::Route redirect;
    redirect.script = {testsupport::Response::Redirect(302, ftp.Url("/pub/setup.exe"))};
    http.AddRoute("/setup.exe", redirect);

    // The first round makes an http probe, which meets the ftp address and ends with
    // kSchemeNotFound. The second round makes an ftp probe for that address and succeeds, hence
    // two probes made.
    const probetest::PlannerView view = probetest::ProbeLikePlanner(
        FromUtf8(http.Url("/setup.exe")), {}, std::make_shared<CConfig>());

    EXPECT_EQ(view.result, code::kSuccess);
    EXPECT_EQ(view.kindsMade, 2);
    EXPECT_EQ(KindOf(view.probe), Kind::kFtp);
    EXPECT_EQ(view.probe->GetFileSize(), 2048);
    EXPECT_EQ(view.probe->GetFileName(), L"setup.exe");
    EXPECT_EQ(http.Requests().size(), 1u);
    const std::vector<std::string> commands = ftp.Commands();
    // Looks for the command anywhere in the session, so login and other commands around it do not
    // matter.
    EXPECT_NE(std::find(commands.begin(), commands.end(), "SIZE /pub/setup.exe"), commands.end());
}

TEST(ServerFileFactoryTest, HttpRedirectToHttpsIsFollowedByTheSameProbe) {
    testsupport::TestHttpServer http;
    testsupport::Route redirect;
    redirect.script = {testsupport::Response::Redirect(302, "https://127.0.0.1:1/setup.exe")};
    http.AddRoute("/setup.exe", redirect);

    const probetest::PlannerView view = probetest::ProbeLikePlanner(
        FromUtf8(http.Url("/setup.exe")), {}, std::make_shared<CConfig>());

    // Nothing listens on port 1: the probe tried TLS there and could not connect.
    EXPECT_EQ(view.result, code::kHostNotFound);
    // The probe goes on to https by itself without returning kSchemeNotFound, so the factory is
    // not asked again and the probe keeps its http type.
    EXPECT_EQ(view.kindsMade, 1);
    EXPECT_EQ(KindOf(view.probe), Kind::kHttp);
}

TEST(ServerFileFactoryTest, HttpRedirectToAnUnknownSchemeFindsNoProbe) {
    testsupport::TestHttpServer http;
    testsupport::Route redirect;
    redirect.script = {testsupport::Response::Redirect(302, "gopher://h.example/setup.exe")};
    http.AddRoute("/setup.exe", redirect);

    const probetest::PlannerView view = probetest::ProbeLikePlanner(
        FromUtf8(http.Url("/setup.exe")), {}, std::make_shared<CConfig>());

    // The http probe ends with kSchemeNotFound, and the factory then returns null for gopher. Only
    // probes really made are counted, so the count stays at 1.
    EXPECT_EQ(view.result, code::kNoKindForScheme);
    EXPECT_EQ(view.kindsMade, 1);
}

}  // namespace
