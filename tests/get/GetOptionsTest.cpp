#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "apps/get/GetOptions.h"
#include "apps/get/OutsideText.h"
#include "apps/get/ProgressLine.h"
#include "apps/get/RunProgress.h"
#include "apps/get/Units.h"
#include "downloader/model/Config.h"

using tessaryget::CProgressLine;
using tessaryget::MakeConfig;
using tessaryget::ParseGetOptions;

TEST(GetOptionsTest, DefaultsMatchTheUsage) {
    // Certificate checks go off only with --insecure, never by inheritance.
    ::setenv("TESSARY_TLS_INSECURE", "1", 1);
    const auto parsed = ParseGetOptions({"http://h/f"});
    ASSERT_TRUE(parsed.options) << parsed.error;
    const auto config = MakeConfig(*parsed.options);
    ::unsetenv("TESSARY_TLS_INSECURE");
    EXPECT_FALSE(config->GetTlsInsecure());
    EXPECT_FALSE(config->GetTrustRedirectHosts());
    EXPECT_FALSE(config->GetAllowDowngrade());
    EXPECT_FALSE(config->GetAdoptPartFiles());  // a user's folder holds no part files of ours
    // Finished connections help down to the smallest segment the plan makes.
    EXPECT_TRUE(config->GetHelpSegments());
    EXPECT_EQ(config->GetSmallestHelpedPiece(), tessaryget::kSmallestSegment);
    EXPECT_TRUE(config->GetReplaceSlowConnections());
    EXPECT_EQ(parsed.options->urls, std::vector<std::string>{"http://h/f"});
    EXPECT_EQ(config->GetConnectionCount(), 3);
    EXPECT_EQ(config->GetRetryCount(), 5);
    EXPECT_EQ(config->GetRetryInterval(), 1000);
    EXPECT_EQ(config->GetConnectTimeout(), 30000);
    EXPECT_EQ(config->GetRenameIfExists(), 1);
    EXPECT_FALSE(config->GetSpeedLimitEnabled());
    EXPECT_EQ(config->GetMinReadSize(), 8192);  // no limit: full-size reads from the start
    EXPECT_FALSE(config->GetUseFileName());
    EXPECT_EQ(config->GetProxyPort(), 0);
    EXPECT_FALSE(parsed.options->quiet);
}

TEST(GetOptionsTest, EveryOptionReachesTheConfiguration) {
    const auto parsed = ParseGetOptions({"-c",
                                         "8",
                                         "-d",
                                         "/tmp/x",
                                         "-o",
                                         "out.bin",
                                         "--limit",
                                         "2048",
                                         "--retries",
                                         "2",
                                         "--retry-wait=50ms",
                                         "--timeout",
                                         "0.7s",
                                         "--proxy",
                                         "http://u%40x:p%3Ass@proxy.local:3128",
                                         "--location-trusted",
                                         "--allow-downgrade",
                                         "--insecure",
                                         "-H",
                                         "Cookie: a=1; b=2",
                                         "--header",
                                         "X-Token:  t ",
                                         "--overwrite",
                                         "-q",
                                         "ftp://h/f"});
    ASSERT_TRUE(parsed.options) << parsed.error;
    const auto& options = *parsed.options;
    const auto config = MakeConfig(options);
    EXPECT_EQ(config->GetConnectionCount(), 8);
    EXPECT_EQ(options.directory, "/tmp/x");
    EXPECT_EQ(config->GetFileName(), L"out.bin");
    EXPECT_TRUE(config->GetUseFileName());
    EXPECT_TRUE(config->GetSpeedLimitEnabled());
    EXPECT_EQ(config->GetSpeedLimit(), 2048.0);
    EXPECT_EQ(config->GetMinReadSize(), 1);  // the limiter measures its reference rate
    EXPECT_EQ(config->GetRetryCount(), 2);
    EXPECT_EQ(config->GetRetryInterval(), 50);
    EXPECT_EQ(config->GetConnectTimeout(), 700);
    EXPECT_EQ(config->GetProxyHost(), L"proxy.local");
    EXPECT_EQ(config->GetProxyPort(), 3128);
    EXPECT_EQ(config->GetProxyUser(), L"u@x");
    EXPECT_EQ(config->GetProxyPassword(), L"p:ss");
    EXPECT_TRUE(config->GetTrustRedirectHosts());
    EXPECT_TRUE(config->GetAllowDowngrade());
    EXPECT_TRUE(config->GetTlsInsecure());
    EXPECT_EQ(config->GetRenameIfExists(), 0);
    EXPECT_TRUE(options.quiet);
    EXPECT_EQ(options.urls, std::vector<std::string>{"ftp://h/f"});
    const std::map<std::wstring, std::wstring> headers = {{L"Cookie", L"a=1; b=2"},
                                                          {L"X-Token", L"t"}};
    EXPECT_EQ(options.headers, headers);
}

TEST(GetOptionsTest, BadCommandLinesAreRefused) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--bogus", "http://a"},
        {"-c"},
        {"-c", "0", "http://a"},
        {"-c", "3x", "http://a"},
        {"-c", "-2", "http://a"},
        {"--timeout", "99999999999", "http://a"},
        {"--proxy", "hostonly", "http://a"},
        {"--proxy", "h:70000", "http://a"},
        {"-H", "no colon", "http://a"},
        {"-H", ": empty name", "http://a"},
        {"-o", "..", "http://a"},
        {"--quiet=yes", "http://a"},
        {"-o", "-", "http://a"},
        {"-o", "x.bin", "http://a", "http://b"},
        {"-j", "0", "http://a"},
        {"--checksum", "md5=12", "http://a"},
        {"--checksum", "crc32=" + std::string(8, '0'), "http://a"},
        {"--user", ":nouser", "http://a"},
        // An FTP command smuggled into a login.
        {"--user", "anonymous:x\r\nDELE victim.txt", "ftp://a/f"},
        {"-H", "X-A: 1\r\nX-Injected: 2", "http://a"},
        {"--proxy", "http://u:p\n@h:1", "http://a"},
        {"--timeout", "5h", "http://a"},
        {"--timeout", "0", "http://a"},
        {"--limit", "1.5G", "http://a"},
        {"--checksum", "md5=" + std::string(32, '0'), "http://a", "http://b"},
        {"--checksum", "md5=" + std::string(32, '0'), "-i", "list.txt"},
        {"--overwrite", "--skip-existing", "http://a"},
        {"--ca-certificate", "/nonexistent/ca.pem", "https://a"},
    };
    for (const auto& arguments : cases) {
        const auto parsed = ParseGetOptions(arguments);
        EXPECT_FALSE(parsed.options) << ::testing::PrintToString(arguments);
        EXPECT_FALSE(parsed.error.empty());
    }
}

// The man page is made from --help: help2man tells an option's tag from its
// text by two spaces or more, so a text that follows its tag closer is
// glued to it. Texts start in one column, or on the next line when the tag
// is too long.
TEST(GetOptionsTest, EveryHelpTextStandsApartFromItsOption) {
    constexpr size_t kTextColumn = 27;
    std::istringstream help(tessaryget::kHelp);
    std::vector<std::string> lines;
    for (std::string line; std::getline(help, line);) lines.push_back(line);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.find_first_not_of(' ') == std::string::npos ||
            line[line.find_first_not_of(' ')] != '-') {
            continue;  // not an option's line
        }
        const bool textBeside = line.size() > kTextColumn && line[kTextColumn] != ' ' &&
                                line.compare(kTextColumn - 2, 2, "  ") == 0;
        const bool textBelow =
            i + 1 < lines.size() && lines[i + 1].find_first_not_of(' ') == kTextColumn;
        EXPECT_TRUE(textBeside || textBelow) << line;
    }
}

TEST(GetOptionsTest, DestinationFolderIsAbsoluteWithTrailingSlash) {
    EXPECT_EQ(tessaryget::DestinationFolder("/tmp/a/../b"), "/tmp/b/");
    EXPECT_EQ(tessaryget::DestinationFolder("/tmp/b/"), "/tmp/b/");
    const std::string current = tessaryget::DestinationFolder("");
    EXPECT_EQ(current.front(), '/');
    EXPECT_EQ(current.back(), '/');
    EXPECT_EQ(tessaryget::DestinationFolder("sub"), current + "sub/");
}

TEST(ProgressLineTest, ShowsNamePercentRateTimeLeftBytesAndConnections) {
    CProgressLine line;
    const auto start = CProgressLine::Clock::now();
    // The first redraw has no rate to show yet.
    EXPECT_EQ(line.Update("big.iso", 0, 4 * 1024 * 1024, 3, start),
              "big.iso    0.0%  0 B / 4.00 MiB  3 connections");
    const std::string text =
        line.Update("big.iso", 1024 * 1024, 4 * 1024 * 1024, 3, start + std::chrono::seconds(1));
    EXPECT_EQ(text, "big.iso   25.0%  1.00 MiB/s  left 0:03  1.00 MiB / 4.00 MiB  3 connections");
    // Several sources in use are named last, and give way first to the width.
    const auto later = start + std::chrono::seconds(2);
    EXPECT_EQ(line.Update("big.iso", 2 * 1024 * 1024, 4 * 1024 * 1024, 3, later, 0, 2),
              "big.iso   50.0%  1.00 MiB/s  left 0:02  2.00 MiB / 4.00 MiB  3 connections  "
              "2 sources");
    EXPECT_EQ(line.Update("big.iso", 2 * 1024 * 1024, 4 * 1024 * 1024, 3, later, 80, 2),
              "big.iso   50.0%  1.00 MiB/s  left 0:02  2.00 MiB / 4.00 MiB  3 connections");
}

TEST(ProgressLineTest, UnknownSizeHasNoPercentageOrTimeLeft) {
    CProgressLine line;
    const auto start = CProgressLine::Clock::now();
    line.Update("f", 0, -1, 1, start);
    EXPECT_EQ(line.Update("f", 512, -1, 1, start + std::chrono::seconds(1)),
              "f      ?%  512 B/s  512 B  1 connection");
}

TEST(ProgressLineTest, FitsTheWidthDroppingTheLeastNeededFirst) {
    const auto start = CProgressLine::Clock::now();
    const std::string name = "a-rather-long-name-of-a-disk-image.iso";
    struct Case {
        size_t width;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {120, name + "   25.0%  1.00 MiB/s  left 0:03  1.00 MiB / 4.00 MiB  3 connections"},
        {80,
         "\u2026sk-image.iso   25.0%  1.00 MiB/s  left 0:03  1.00 MiB / 4.00 MiB  3 connections"},
        {40, "\u2026of-a-disk-image.iso   25.0%  1.00 MiB/s"},
        {24, "\u2026-disk-image.iso   25.0%"},
        {10, "\u2026o   25.0%"},
    };
    for (const auto& c : cases) {
        CProgressLine line;
        line.Update(name, 0, 4 * 1024 * 1024, 3, start, c.width);
        const std::string text = line.Update(name, 1024 * 1024, 4 * 1024 * 1024, 3,
                                             start + std::chrono::seconds(1), c.width);
        EXPECT_EQ(text, c.expected) << c.width;
    }
}

TEST(ProgressLineTest, DownloadsAtOnceShareOneLine) {
    tessaryget::CRunProgress run;
    const auto start = CProgressLine::Clock::now();
    int a = 0, b = 0;
    EXPECT_TRUE(run.Report(&a, 1000, 1000, 2, start, 0));
    EXPECT_FALSE(run.Report(&b, 0, 3000, 1, start, 0));  // not yet time for a redraw
    run.Finish(&a);                                      // what it fetched still counts
    EXPECT_EQ(run.Report(&b, 1000, 3000, 1, start + std::chrono::seconds(1), 0),
              "1 running   50.0%  1000 B/s  left 0:02  1.95 KiB / 3.91 KiB  1 connection");
}

TEST(ProgressLineTest, RedrawsAtMostFourTimesASecond) {
    CProgressLine line;
    const auto start = CProgressLine::Clock::now();
    int turns = 0;
    for (int ms = 0; ms < 1000; ms += 10)
        turns += line.TakeTurn(start + std::chrono::milliseconds(ms));
    EXPECT_EQ(turns, 4);
}

TEST(GetOptionsTest, DurationsAndRatesTakeTheirUnits) {
    struct Duration {
        std::string text;
        std::optional<int32_t> ms;
    };
    const std::vector<Duration> durations = {
        {"30", 30000}, {"500ms", 500}, {"2s", 2000}, {"1.5m", 90000}, {"0.25", 250},
        {"2S", 2000},  {"0", 0},       {"", {}},     {"5h", {}},      {"-1", {}},
        {"1e3", {}},   {".5", {}},     {"1.", {}},   {"s", {}},       {"3000000", {}},
    };
    for (const auto& d : durations) EXPECT_EQ(tessaryget::ParseDurationMs(d.text), d.ms) << d.text;

    struct Rate {
        std::string text;
        std::optional<double> kib;
    };
    const std::vector<Rate> rates = {
        {"512", 512.0},   {"800K", 800.0},  {"800k", 800.0},    {"1.5M", 1536.0}, {"2m", 2048.0},
        {"1MiB", 1024.0}, {"1M/s", 1024.0}, {"1MiB/s", 1024.0}, {"64KiB", 64.0},  {"64k/s", 64.0},
        {"512/s", 512.0}, {"0", 0.0},       {"0.0M", 0.0},      {"1.5G", {}},     {"M", {}},
        {"-2", {}},       {"1M/", {}},      {"1/s/s", {}},      {"1MB", {}},      {"/s", {}},
    };
    for (const auto& r : rates) EXPECT_EQ(tessaryget::ParseRateKiB(r.text), r.kib) << r.text;
    // 0 is no limit, as in wget and aria2c.
    const auto unlimited = ParseGetOptions({"--limit", "0", "http://h/f"});
    ASSERT_TRUE(unlimited.options) << unlimited.error;
    EXPECT_FALSE(unlimited.options->limitKiB);
    EXPECT_FALSE(MakeConfig(*unlimited.options)->GetSpeedLimitEnabled());

    const auto parsed = ParseGetOptions(
        {"--timeout", "2", "--retry-wait", "500ms", "--limit", "1.5M", "http://h/f"});
    ASSERT_TRUE(parsed.options) << parsed.error;
    const auto config = MakeConfig(*parsed.options);
    EXPECT_EQ(config->GetConnectTimeout(), 2000);  // a bare number is seconds
    EXPECT_EQ(config->GetRetryInterval(), 500);
    EXPECT_EQ(config->GetSpeedLimit(), 1536.0);
}

TEST(GetOptionsTest, AttachedValuesBundledFlagsAndTheEndOfOptions) {
    const auto parsed =
        ParseGetOptions({"-c8", "--limit=2M", "-qj2", "-o", "x.bin", "--", "-odd-name"});
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_EQ(parsed.options->connections, 8);
    EXPECT_EQ(parsed.options->limitKiB, 2048.0);
    EXPECT_TRUE(parsed.options->quiet);
    EXPECT_EQ(parsed.options->jobs, 2);
    EXPECT_EQ(parsed.options->outputName, "x.bin");
    EXPECT_EQ(parsed.options->urls, std::vector<std::string>{"-odd-name"});
}

TEST(GetOptionsTest, UnknownOptionsGetTheClosestOneAndThePeersMeaning) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-O", "f", "http://h/f"},
         "unknown option -O (for wget's -O use -o; curl's -O is what tessary-get does without "
         "-o)"},
        {{"--conections", "4", "http://h/f"},
         "unknown option --conections; did you mean --connections?"},
        {{"--conn", "4", "http://h/f"}, "unknown option --conn; did you mean --connections?"},
        {{"-P", "dl", "http://h/f"}, "unknown option -P (for wget's -P use -d)"},
        {{"-x", "8", "http://h/f"},
         "unknown option -x (for aria2c's -x use -c; for curl's -x use --proxy)"},
        {{"-s", "8", "http://h/f"},
         "unknown option -s (for curl's -s use -q; for aria2c's -s use -c)"},
        // Look-alikes that would mean the opposite or something else.
        {{"--noproxy", "*", "http://h/f"},
         "unknown option --noproxy (for curl's --noproxy set no_proxy=HOSTS in the environment)"},
        {{"--noproxy=*", "http://h/f"},
         "unknown option --noproxy (for curl's --noproxy set no_proxy=HOSTS in the environment)"},
        {{"-nv", "http://h/f"}, "unknown option -nv (for wget's -nv use -q)"},
        {{"-J", "http://h/f"}, "unknown option -J (curl's -J is what tessary-get does without -o)"},
        {{"-C", "-", "http://h/f"}, "unknown option -C (for curl's -C - use --continue)"},
        {{"-U", "a/1", "http://h/f"}, "unknown option -U (use -H 'User-Agent: ...')"},
        // The other tools' names of options this one has under its own.
        {{"--cacert", "ca.pem", "http://h/f"}, "unknown option --cacert (use --ca-certificate)"},
        {{"--silent", "http://h/f"}, "unknown option --silent (use -q)"},
        {{"-v", "http://h/f"},
         "unknown option -v (there is no verbose mode: notes and errors are shown unless -q)"},
        {{"--verbose", "http://h/f"},
         "unknown option --verbose (there is no verbose mode: notes and errors are shown unless "
         "-q)"},
        {{"--output-document", "f", "http://h/f"}, "unknown option --output-document (use -o)"},
        {{"--max-tries", "3", "http://h/f"}, "unknown option --max-tries (use --retries)"},
        {{"--max-download-limit", "1M", "http://h/f"},
         "unknown option --max-download-limit (use --limit)"},
        {{"--max-concurrent-downloads", "2", "http://h/f"},
         "unknown option --max-concurrent-downloads (use -j)"},
        {{"--http-user", "al", "http://h/f"}, "unknown option --http-user (use -u USER:PASSWORD)"},
        {{"--proxy-user", "al:pw", "http://h/f"},
         "unknown option --proxy-user (use --proxy http://USER:PASSWORD@HOST:PORT)"},
        {{"-nc", "http://h/f"}, "unknown option -nc (for wget's -nc use --skip-existing)"},
        {{"--limit-rate", "1M", "http://h/f"}, "unknown option --limit-rate (use --limit)"},
        {{"-c", "http://h/f"},
         "bad value for --connections: http://h/f (-c is connections here: for wget's -c use "
         "--continue)"},
        {{"--zzzzzz", "http://h/f"}, "unknown option --zzzzzz"},
    };
    for (const auto& [arguments, error] : cases)
        EXPECT_EQ(ParseGetOptions(arguments).error, error) << ::testing::PrintToString(arguments);
}

TEST(OutsideTextTest, EscapesWhatCouldSteerTheTerminalOrDisguiseAName) {
    using tessaryget::EscapeStyle;
    using tessaryget::Printable;
    struct Case {
        std::string text, terminal, json;
    };
    const std::vector<Case> cases = {
        {"plain \\ text", "plain \\ text", "plain \\ text"},
        {"a\x1b[2Jb\x07", "a\\x1b[2Jb\\x07", "a\\u001b[2Jb\\u0007"},
        {"del\x7f", "del\\x7f", "del\\u007f"},
        {"c1\xc2\x9b", "c1\\u{009b}", "c1\\u009b"},  // CSI as U+009B
        {"invoice\xe2\x80\xaetxt.exe", "invoice\\u{202e}txt.exe", "invoice\\u202etxt.exe"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac",
         "caf\xc3\xa9 \xe2\x82\xac"},                   // kept
        {"cut\xe2\x80", "cut\xe2\x80", "cut\xe2\x80"},  // a broken sequence is no control
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Printable(c.text), c.terminal) << c.text;
        EXPECT_EQ(Printable(c.text, EscapeStyle::kJson), c.json) << c.text;
    }
}
