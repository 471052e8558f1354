// The request settings tessary-get derives from options, files and the
// environment: proxy choice, netrc logins, input lists, headers, paths.
#include <gtest/gtest.h>

#include <sstream>

#include "apps/get/Credentials.h"
#include "apps/get/GetOptions.h"
#include "apps/get/InputList.h"
#include "apps/get/ProxySettings.h"
#include "common/Text.h"
#include "downloader/model/Config.h"
#include "downloader/protocol/HttpConnection.h"

using namespace tessaryget;

namespace {

Environment Variables(std::map<std::string, std::string> values) {
    return [values](const std::string& name) -> std::optional<std::string> {
        const auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

// How the first request for `url` goes: the engine skips the proxy for a
// host the no_proxy list names.
std::string Described(const ProxyChoice& choice, const std::string& url) {
    if (!choice.error.empty()) return "error";
    if (choice.proxy &&
        downloader::BypassesProxy(common::FromUtf8(choice.noProxy), tessaryget::HostOf(url)))
        return "direct";
    if (!choice.proxy) return "direct" + (choice.note.empty() ? "" : " (" + choice.note + ")");
    return choice.proxy->host + ":" + std::to_string(choice.proxy->port);
}

}  // namespace

TEST(ProxySettingsTest, VariablesAndCommandLinePickTheProxyAsCurlDoes) {
    const std::optional<ProxyAddress> none;
    const std::optional<ProxyAddress> given = ProxyAddress{"cli", 1, {}, {}};
    struct Case {
        std::string url;
        std::map<std::string, std::string> environment;
        std::optional<ProxyAddress> commandLine;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"http://a.example/f", {}, none, "direct"},
        {"http://a.example/f", {{"http_proxy", "http://p:3128/"}}, none, "p:3128"},
        // A CGI program's environment sets HTTP_PROXY from a request's "Proxy:" header.
        {"http://a.example/f", {{"HTTP_PROXY", "p:8080"}}, none, "direct"},
        {"http://a.example/f", {{"http_proxy", "low:1"}, {"HTTP_PROXY", "up:2"}}, none, "low:1"},
        {"https://a.example/f", {{"HTTPS_PROXY", "s:443"}}, none, "s:443"},
        {"https://a.example/f", {{"http_proxy", "p:1"}}, none, "direct"},
        {"https://a.example/f", {{"https_proxy", "s:443"}}, none, "s:443"},
        {"http://a.example/f", {{"http_proxy", "p:1"}}, given, "cli:1"},
        {"http://a.example/f", {{"http_proxy", "p:1"}, {"no_proxy", "example"}}, none, "direct"},
        {"http://a.example/f", {{"http_proxy", "p:1"}, {"no_proxy", ".a.example"}}, none, "direct"},
        {"http://ba.example/f", {{"http_proxy", "p:1"}, {"no_proxy", "a.example"}}, none, "p:1"},
        {"http://u:pw@A.Example:81/f",
         {{"http_proxy", "p:1"}, {"NO_PROXY", "x, a.example"}},
         none,
         "direct"},
        {"http://a.example/f", {{"http_proxy", "p:1"}, {"no_proxy", "*"}}, none, "direct"},
        {"http://a.example/f", {{"http_proxy", "no-port"}}, none, "error"},
        {"ftp://a.example/f", {{"http_proxy", "p:1"}}, none, "direct"},
        {"ftp://a.example/f",
         {{"ftp_proxy", "p:1"}},
         none,
         "direct (FTP goes direct: ftp_proxy is not used)"},
        {"ftp://a.example/f", {}, given, "direct (FTP goes direct: --proxy serves HTTP only)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Described(ChooseProxy(c.url, c.commandLine, Variables(c.environment)), c.url),
                  c.expected)
            << c.url << " " << ::testing::PrintToString(c.environment);
    }
}

TEST(ProxySettingsTest, ProxyTextForms) {
    EXPECT_EQ(ParseProxy("http://h:3128/")->host, "h");
    EXPECT_EQ(ParseProxy("HTTP://h:3128")->port, 3128);
    EXPECT_EQ(ParseProxy("h:1")->port, 1);
    const auto login = ParseProxy("http://al%40x:p%3A@ss@h:1");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->host, "h");
    EXPECT_EQ(login->user, "al@x");
    EXPECT_EQ(login->password, "p:@ss");
    EXPECT_EQ(ParseProxy("u@h:1")->user, "u");
    for (const std::string bad :
         {"h", ":80", "h:", "h:0", "h:65536", "h:8x", "h:1/p", ":pw@h:1", "u:p%0d%0a@h:1"})
        EXPECT_FALSE(ParseProxy(bad)) << bad;
}

TEST(ProxySettingsTest, NoProxyGoesToTheEngineAndPasswordsAreNeverShown) {
    const auto choice = ChooseProxy(
        "http://a.example/f", std::nullopt,
        Variables({{"http_proxy", "http://u:p@p:1"}, {"no_proxy", "mirror.example,.lan"}}));
    EXPECT_EQ(choice.noProxy, "mirror.example,.lan");  // for the hosts redirects name
    EXPECT_EQ(choice.proxy->user, "u");
    // A host the list names still hands the proxy on, for the hosts its
    // redirects name.
    const auto listed = ChooseProxy(
        "http://mirror.example/f", std::nullopt,
        Variables({{"http_proxy", "http://u:p@p:1"}, {"no_proxy", "mirror.example,.lan"}}));
    ASSERT_TRUE(listed.proxy);
    EXPECT_EQ(listed.proxy->host, "p");
    EXPECT_EQ(listed.noProxy, "mirror.example,.lan");

    const auto bad =
        ChooseProxy("http://a.example/f", std::nullopt,
                    Variables({{"http_proxy", "http://alice:hunter2@proxy-without-port"}}));
    EXPECT_NE(bad.error.find("http://***@proxy-without-port"), std::string::npos) << bad.error;
    EXPECT_EQ(bad.error.find("hunter2"), std::string::npos) << bad.error;
    const auto parsed = ParseGetOptions({"--proxy", "http://alice:hunter2@nowhere", "http://a/f"});
    EXPECT_FALSE(parsed.options);
    EXPECT_EQ(parsed.error.find("hunter2"), std::string::npos) << parsed.error;
}

TEST(CredentialsTest, NetrcGivesTheMachineEntryElseTheDefault) {
    const std::string netrc =
        "machine other.example login o password op\n"
        "machine files.example\n  login alice\n  password s3cret\n"
        "macdef init\ncd /pub\nmachine evil.example login no\n\n"
        "default login anon password guest\n";
    const auto alice = NetrcLogin(netrc, "files.example");
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->user, "alice");
    EXPECT_EQ(alice->password, "s3cret");
    // The macro's text is no entry.
    EXPECT_EQ(NetrcLogin(netrc, "evil.example")->user, "anon");
    EXPECT_EQ(NetrcLogin(netrc, "unknown.example")->password, "guest");
    EXPECT_FALSE(NetrcLogin("machine a login b password c", "z"));
}

TEST(CredentialsTest, NetrcCommentsAndQuotedValuesAsCurlReadsThem) {
    struct Case {
        std::string netrc;
        std::string user, password;  // for host h.example; empty user: no login
    };
    const std::vector<Case> cases = {
        // A commented-out entry gives nothing, however it is written.
        {"# machine h.example login old password gone\nmachine h.example login new password "
         "pw\n",
         "new", "pw"},
        {"machine h.example login a password b # the rest is a note: login x\n", "a", "b"},
        {"#machine h.example login c password d\n", "", ""},
        {"machine h.example login al password \"two words\"\n", "al", "two words"},
        {"machine h.example login \"q\\\"u\\\\x\" password \"#not-a-comment\"\n", "q\"u\\x",
         "#not-a-comment"},
        {"machine H.Example login up password case\n", "up", "case"},
        // An unclosed quote ends the file.
        {"machine h.example login a password \"open\n", "a", ""},
        {"machine h.example login a password \"open\nmachine h.example login b password c\n", "a",
         ""},
    };
    for (const auto& c : cases) {
        const auto login = NetrcLogin(c.netrc, "h.example");
        EXPECT_EQ(login ? login->user : "", c.user) << c.netrc;
        EXPECT_EQ(login ? login->password : "", c.password) << c.netrc;
    }
}

TEST(CredentialsTest, LoginGoesWhereTheEngineTakesIt) {
    std::map<std::wstring, std::wstring> headers;
    const auto http = ApplyLogin("http://h/f", SplitUserOption("al:pa:ss"), headers);
    EXPECT_FALSE(http.ftpLogin);
    EXPECT_EQ(headers[L"Authorization"], L"Basic YWw6cGE6c3M=");  // "al:pa:ss"

    std::map<std::wstring, std::wstring> given = {{L"authorization", L"Bearer t"}};
    ApplyLogin("http://h/f", {"a", "b"}, given);
    EXPECT_EQ(given.size(), 1u);

    std::map<std::wstring, std::wstring> none;
    // An FTP login goes to the configuration as it stands, never into the address.
    const auto ftp = ApplyLogin("ftp://h/f", {"b@b", "p@:/w"}, none);
    ASSERT_TRUE(ftp.ftpLogin);
    EXPECT_EQ(ftp.ftpLogin->user, "b@b");
    EXPECT_EQ(ftp.ftpLogin->password, "p@:/w");
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(ApplyLogin("ftp://x@h/f", {"bob", "pw"}, none).ftpLogin);
    // A netrc value may hold any character: never a line break into a command.
    for (const Login& smuggled : {Login{"anonymous", "x\r\nDELE victim.txt"}, Login{"a\n", "b"}}) {
        EXPECT_FALSE(ApplyLogin("ftp://h/f", smuggled, none).error.empty());
        EXPECT_FALSE(ApplyLogin("http://h/f", smuggled, none).error.empty());
    }
}

TEST(InputListTest, AddressesWithTheirIndentedOptions) {
    std::istringstream input(
        "# mirrors\n"
        "http://h/a.bin\n"
        "  dir=sub\n"
        "\tout=renamed.bin\n"
        "\n"
        "http://h/b.bin\r\n");
    const InputList list = ParseInputList(input, "base");
    ASSERT_TRUE(list.error.empty()) << list.error;
    ASSERT_EQ(list.jobs.size(), 2u);
    EXPECT_EQ(list.jobs[0].url, "http://h/a.bin");
    EXPECT_EQ(list.jobs[0].directory, "sub");
    EXPECT_EQ(list.jobs[0].output, "renamed.bin");
    EXPECT_EQ(list.jobs[1].url, "http://h/b.bin");
    EXPECT_EQ(list.jobs[1].directory, "base");

    for (const std::string bad :
         {"  out=x\nhttp://h/a\n", "http://h/a\n  out=\n", "http://h/a\n  checksum=sha-256=12\n"}) {
        std::istringstream lines(bad);
        EXPECT_NE(ParseInputList(lines, "").error.find("input line"), std::string::npos) << bad;
    }
}

TEST(GetOptionsTest, RepeatedHeadersKeepEveryValue) {
    const auto parsed = ParseGetOptions({"-H", "Cookie: a=1", "-H", "cookie: b=2", "-H",
                                         "Accept: text/x", "-H", "accept: */*", "http://h/f"});
    ASSERT_TRUE(parsed.options) << parsed.error;
    const std::map<std::wstring, std::wstring> headers = {{L"Accept", L"text/x, */*"},
                                                          {L"Cookie", L"a=1; b=2"}};
    EXPECT_EQ(parsed.options->headers, headers);
}

TEST(GetOptionsTest, OutputPathsAsCurlAndWgetTakeThem) {
    const std::string current = DestinationFolder("");
    struct Case {
        std::string directory, output, folder, name;
    };
    const std::vector<Case> cases = {
        {"", "", current, ""},
        {"", "x.bin", current, "x.bin"},
        {"", "sub/x.bin", current + "sub/", "x.bin"},
        {"/tmp/d", "sub/x.bin", "/tmp/d/sub/", "x.bin"},
        {"/tmp/d", "/abs/y.bin", "/abs/", "y.bin"},
        {"/tmp/d", "../up.bin", "/tmp/", "up.bin"},
    };
    for (const auto& c : cases) {
        const Destination destination = ResolveDestination(c.directory, c.output);
        EXPECT_EQ(destination.folder, c.folder) << c.directory << " " << c.output;
        EXPECT_EQ(destination.name, c.name) << c.directory << " " << c.output;
    }
}

TEST(GetOptionsTest, ManyAddressesJobsChecksumAndFlags) {
    const auto parsed =
        ParseGetOptions({"-j", "4", "--json", "--continue", "-u", "u:p", "--netrc-file",
                         "/dev/null", "-i", "list.txt", "http://h/1", "http://h/2"});
    ASSERT_TRUE(parsed.options) << parsed.error;
    const auto& options = *parsed.options;
    EXPECT_EQ(options.urls.size(), 2u);
    EXPECT_EQ(options.jobs, 4);
    EXPECT_TRUE(options.json);
    EXPECT_TRUE(options.adoptPartial);
    EXPECT_EQ(options.user.value_or(""), "u:p");
    EXPECT_EQ(options.netrcFile, "/dev/null");
    EXPECT_EQ(options.inputFile, "list.txt");
    EXPECT_TRUE(ParseGetOptions({"--help"}).options->help);
    EXPECT_TRUE(ParseGetOptions({"--version"}).options->version);
    EXPECT_TRUE(ParseGetOptions({"-i", "-"}).options);
    const auto checksum =
        ParseGetOptions({"--checksum", "SHA-1=" + std::string(40, 'A'), "http://h/1"});
    ASSERT_TRUE(checksum.options) << checksum.error;
    EXPECT_EQ(checksum.options->checksum->algorithm, "sha1");
    EXPECT_EQ(checksum.options->checksum->hex, std::string(40, 'a'));
}

TEST(GetOptionsTest, MirrorsAddSourcesToTheOneAddress) {
    const auto parsed = ParseGetOptions({"--mirror", "http://m1/f", "--max-per-source", "2",
                                         "http://h/f", "--mirror", "ftp://m2/f"});
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_EQ(parsed.options->mirrors, (std::vector<std::string>{"http://m1/f", "ftp://m2/f"}));
    EXPECT_EQ(parsed.options->maxPerSource, 2);
    EXPECT_EQ(ParseGetOptions({"http://h/f"}).options->maxPerSource, 4);
    const auto config = MakeConfig(*parsed.options);
    EXPECT_EQ(config->GetMirrors(), (std::vector<std::wstring>{L"http://m1/f", L"ftp://m2/f"}));
    EXPECT_EQ(config->GetMaxPerSource(), 2);

    const std::string several =
        "--mirror adds sources to one address: with several give each file's sources on its "
        "line in -i, tab-separated";
    EXPECT_EQ(ParseGetOptions({"--mirror", "http://m/f", "http://h/1", "http://h/2"}).error,
              several);
    EXPECT_EQ(ParseGetOptions({"--mirror", "http://m/f", "-i", "list.txt"}).error, several);
    EXPECT_FALSE(ParseGetOptions({"--max-per-source", "0", "http://h/f"}).options);
}

TEST(InputListTest, ListsAsAria2cWritesThem) {
    const std::string sha = std::string(64, 'b');
    std::istringstream input(
        "http://h/a.bin\thttp://mirror/a.bin\t\tftp://other/a.bin \n"
        "  checksum=sha-256=" +
        sha +
        "\n"
        "  split=4\n"
        "  out=a.bin\n"
        "http://h/b.bin\n"
        "  checksum=md5=" +
        std::string(32, 'C') + "\n");
    const InputList list = ParseInputList(input, "");
    ASSERT_TRUE(list.error.empty()) << list.error;
    ASSERT_EQ(list.jobs.size(), 2u);
    EXPECT_EQ(list.jobs[0].url, "http://h/a.bin");
    EXPECT_EQ(list.jobs[0].mirrors,
              (std::vector<std::string>{"http://mirror/a.bin", "ftp://other/a.bin"}));
    EXPECT_TRUE(list.jobs[1].mirrors.empty());
    EXPECT_EQ(list.jobs[0].output, "a.bin");
    EXPECT_EQ(list.jobs[0].checksum->algorithm, "sha256");
    EXPECT_EQ(list.jobs[0].checksum->hex, sha);
    EXPECT_EQ(list.jobs[1].checksum->algorithm, "md5");
    EXPECT_EQ(list.warnings,
              (std::vector<std::string>{
                  "input line 3: option split is not read (dir=, out= and checksum= are); "
                  "skipped"}));
}
