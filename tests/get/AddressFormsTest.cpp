// The address forms people use, each downloaded by tessary-get from the test
// servers: what went over the wire and the name and bytes on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "GetRun.h"
#include "tests/get/FolderEntries.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFtpServer.h"
#include "tests/support/TestHttpServer.h"

namespace {

using gettest::FolderEntries;
using gettest::RunGetMain;
using testsupport::PatternBytes;
using testsupport::Sha256File;
using testsupport::Sha256Hex;

const std::string kBody = PatternBytes(700000 + 7, 51);

struct Servers {
    testsupport::TestHttpServer http;
    testsupport::TestFtpServer ftp;
    std::string HttpAuthority() const { return "127.0.0.1:" + std::to_string(http.Port()); }
    std::string FtpAuthority() const { return "127.0.0.1:" + std::to_string(ftp.Port()); }
};

struct AddressCase {
    const char* name;
    std::function<std::string(Servers&)> address;  ///< sets up the servers, gives the address
    std::string file;                              ///< the name it is saved under
    /// A header every HTTP request carries (name, value); empty name: none checked.
    std::pair<std::string, std::string> everyRequestHeader = {};
};

// Failure messages name the case rather than its bytes.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class AddressFormsTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressFormsTest, DownloadsTheExactFileUnderTheRightName) {
    const AddressCase& c = GetParam();
    Servers servers;
    testsupport::TempDir folder;
    const std::string address = c.address(servers);

    const auto run =
        RunGetMain({"-q", "-c", "3", "--retry-wait", "20ms", "-d", folder.Path(), address});

    ASSERT_EQ(run.code, 0) << run.errors;
    EXPECT_EQ(run.output, folder.File(c.file) + "\n");
    EXPECT_EQ(FolderEntries(folder.Path()), std::vector<std::string>{c.file});
    EXPECT_EQ(Sha256File(folder.File(c.file)), Sha256Hex(kBody));
    for (const auto& request : servers.http.Requests()) {
        EXPECT_EQ(request.target.find('#'), std::string::npos) << request.target;
        EXPECT_NE(request.target, "") << "an empty request target";
        if (!c.everyRequestHeader.first.empty()) {
            EXPECT_EQ(request.Header(c.everyRequestHeader.first), c.everyRequestHeader.second)
                << request.target;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddressFormsTest,
    ::testing::Values(
        // No path: every request asks for "/", and the name falls back.
        AddressCase{"HostWithoutPath",
                    [](Servers& s) {
                        s.http.AddBytes("/", kBody);
                        return "http://" + s.HttpAuthority();
                    },
                    "index.html"},
        // Schemes are case-insensitive.
        AddressCase{"UpperCaseHttp",
                    [](Servers& s) {
                        s.http.AddBytes("/f.bin", kBody);
                        return "HTTP://" + s.HttpAuthority() + "/f.bin";
                    },
                    "f.bin"},
        AddressCase{"MixedCaseFtp",
                    [](Servers& s) {
                        s.ftp.AddFile("/f.bin", kBody);
                        return "Ftp://" + s.FtpAuthority() + "/f.bin";
                    },
                    "f.bin"},
        // 307 and 308 are followed like 301 and 302.
        AddressCase{"PermanentRedirect308",
                    [](Servers& s) {
                        s.http.AddBytes("/new.bin", kBody);
                        s.http.AddRoute("/old.bin",
                                        testsupport::Response::Redirect(308, "/new.bin"));
                        return "http://" + s.HttpAuthority() + "/old.bin";
                    },
                    "new.bin"},
        // Decoded credentials: Basic authorization on every request.
        AddressCase{"CredentialsOverHttp",
                    [](Servers& s) {
                        s.http.AddBytes("/f.bin", kBody);
                        return "http://us%65r:p%40ss@" + s.HttpAuthority() + "/f.bin";
                    },
                    "f.bin",
                    {"Authorization", "Basic dXNlcjpwQHNz"}},
        AddressCase{"CredentialsOverFtp",
                    [](Servers& s) {
                        s.ftp.AddFile("/f.bin", kBody);
                        s.ftp.AllowAnonymous(false);
                        s.ftp.AddUser("bob", "s3cr:t@/");
                        return "ftp://b%6Fb:s3cr%3At%40%2F@" + s.FtpAuthority() + "/f.bin";
                    },
                    "f.bin"},
        // The fragment is the client's: never sent, not part of the name.
        AddressCase{"Fragment",
                    [](Servers& s) {
                        s.http.AddBytes("/f.bin", kBody);
                        return "http://" + s.HttpAuthority() + "/f.bin#frag";
                    },
                    "f.bin"},
        // RFC 6266: filename* wins over filename, decoded.
        AddressCase{"ExtendedDispositionName",
                    [](Servers& s) {
                        testsupport::Route route = testsupport::Route::Bytes(kBody);
                        route.contentDisposition =
                            "attachment; filename=\"star\"; filename*=UTF-8''%C3%BCber.bin";
                        s.http.AddRoute("/dl", route);
                        return "http://" + s.HttpAuthority() + "/dl";
                    },
                    "\xC3\xBC"
                    "ber.bin"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AddressFormsRefusalTest, RefusedCredentialsAreACleanLoginError) {
    testsupport::TestHttpServer http;
    http.AddRoute("/f.bin", testsupport::Response::Status(401));
    testsupport::TempDir folder;

    const auto run =
        RunGetMain({"-q", "-d", folder.Path(),
                    "http://user:s3cret@127.0.0.1:" + std::to_string(http.Port()) + "/f.bin"});

    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.errors.find("login refused"), std::string::npos) << run.errors;
    EXPECT_EQ(run.errors.find("s3cret"), std::string::npos) << run.errors;
    EXPECT_TRUE(FolderEntries(folder.Path()).empty());
}

TEST(AddressFormsRefusalTest, AnUnusableSchemeCreatesNothing) {
    testsupport::TempDir folder;

    const auto run = RunGetMain({"-q", "-d", folder.Path(), "GOPHER://127.0.0.1:1/f.bin"});

    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(FolderEntries(folder.Path()).empty());
}

TEST(ConnectionCapTest, ManyConnectionsOnASmallFileMakeFewRequests) {
    testsupport::TestHttpServer http;
    const std::string body = PatternBytes(5 * 1000 * 1000, 52);
    http.AddBytes("/f.bin", body);
    testsupport::TempDir folder;

    const auto run = RunGetMain({"-q", "-c", "5000", "-d", folder.Path(), http.Url("/f.bin")});

    ASSERT_EQ(run.code, 0) << run.errors;
    EXPECT_NE(run.errors.find("5000 connections asked for; using at most 16"), std::string::npos)
        << run.errors;
    EXPECT_EQ(Sha256File(folder.File("f.bin")), Sha256Hex(body));
    // 16 segments at most, none below 256 KiB: the probe, whose answer goes
    // on as the first segment's, and 15 ranged requests.
    EXPECT_EQ(http.RequestsFor("/f.bin").size(), 16u);
}

}  // namespace
