// tessary-get as users meet it: help, messages and exit codes, summaries,
// --json, several downloads, checksums, adopting another program's partial
// file, proxies from the environment, logins and signals.
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/MD5Engine.h>
#include <Poco/SHA1Engine.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ChildProcess.h"
#include "CountingRelay.h"
#include "apps/get/GetCommand.h"
#include "downloader/layout/TargetLock.h"
#include "tests/get/FolderEntries.h"
#include "tests/get/OutputText.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/SegmentRecords.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFtpServer.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TmpfsFolder.h"

using gettest::ChildProcess;
using gettest::FolderEntries;
using gettest::LastLine;
using gettest::Lines;
using gettest::RunToEnd;
using testsupport::PatternBytes;
using testsupport::Sha256File;
using testsupport::Sha256Hex;

namespace {

const std::string kProgram = TESSARY_GET_PATH;

/// Sets an environment variable for the children started while it lives.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::string DigestHex(Poco::DigestEngine& engine, const std::string& bytes) {
    engine.update(bytes);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

/// Range starts of the requests that fetch data, leaving out the probes'
/// (the open range from the first byte of a fresh plan, or the first two
/// bytes when a record waits to be resumed).
std::vector<int64_t> DataRangeStarts(const std::vector<testsupport::RecordedRequest>& requests) {
    std::vector<int64_t> starts;
    for (const auto& request : requests) {
        const auto range = request.Header("Range");
        if (range && *range != "bytes=0-" && *range != "bytes=0-1")
            starts.push_back(std::stoll(range->substr(6)));
    }
    std::sort(starts.begin(), starts.end());
    return starts;
}

class CommandLineTest : public ::testing::Test {
protected:
    CommandLineTest() {
        // No proxy or netrc of the machine running the tests may interfere.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                 "ftp_proxy", "FTP_PROXY", "no_proxy", "NO_PROXY"})
            cleared_.emplace_back(std::make_unique<ScopedVariable>(name, ""));
        home_ = std::make_unique<ScopedVariable>("HOME", home_folder_.Path());
    }

    testsupport::TestHttpServer server_;
    testsupport::TempDir folder_;
    testsupport::TempDir logs_;
    testsupport::TempDir home_folder_;
    std::vector<std::unique_ptr<ScopedVariable>> cleared_;
    std::unique_ptr<ScopedVariable> home_;
};

}  // namespace

TEST_F(CommandLineTest, MessagesAndExitCodes) {
    server_.AddBytes("/ok.bin", PatternBytes(50000, 1));
    testsupport::Route unavailable = testsupport::Route::Bytes(PatternBytes(50000, 2));
    // The probe learns the size from the first two bytes (all this server
    // gives of an open range, so no worker can go on with the probe's
    // answer); every data request then meets 503.
    unavailable.hook =
        [](const testsupport::RecordedRequest& request) -> std::optional<testsupport::Response> {
        if (request.Header("Range") != "bytes=0-") return testsupport::Response::Status(503);
        testsupport::Response firstBytes = testsupport::Response::Status(206, "ab");
        firstBytes.contentRange = "bytes 0-1/50000";
        return firstBytes;
    };
    server_.AddRoute("/busy.bin", unavailable);
    testsupport::Route cut = testsupport::Route::Bytes(PatternBytes(50000, 2));
    cut.dropAfter = 3000;
    server_.AddRoute("/cut.bin", cut);
    testsupport::WriteFile(folder_.File("plain-file"), "x");
    const std::string d = folder_.Path();

    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string errorLine;  // a part of the last line of standard error
    };
    const std::vector<Case> cases = {
        {{"--bogus", server_.Url("/ok.bin")}, 2, "usage: tessary-get"},
        {{"-o", "-", server_.Url("/ok.bin")}, 2, ""},
        {{"-c", "0", server_.Url("/ok.bin")}, 2, "usage: tessary-get"},
        {{"-o", "a", server_.Url("/a"), server_.Url("/b")}, 2, "usage: tessary-get"},
        {{"-i", d + "missing-list"}, 2, "cannot read " + d + "missing-list: No such file"},
        {{"-q", "-d", d, server_.Url("/absent.bin")},
         1,
         server_.Url("/absent.bin") + ": server answered HTTP 404 (error -12404)"},
        {{"-q", "-d", d, "http://127.0.0.1:1/x"}, 1, "Connection refused (error -10500)"},
        {{"-q", "-d", d + "plain-file/sub", server_.Url("/ok.bin")},
         1,
         "cannot create folder " + d + "plain-file/sub/: Not a directory"},
        {{"-q", "-d", d, "gopher://127.0.0.1/x"}, 1, "unsupported address scheme (error -10600)"},
        {{"-q", "-d", d, "--retries", "3", "--retry-wait", "10ms", "-c", "1",
          server_.Url("/busy.bin")},
         1,
         "server answered HTTP 503"},
        {{"-q", "-d", d, "--retries", "2", "--retry-wait", "10ms", "-c", "1", "-o", "cut.bin",
          server_.Url("/cut.bin")},
         1,
         "Connection broken (2 times)"},
    };
    for (const auto& c : cases) {
        const auto run = RunToEnd(kProgram, c.arguments, logs_.Path());
        const std::string context = ::testing::PrintToString(c.arguments) + "\n" + run.errors;
        ASSERT_TRUE(run.end.exited) << context;
        EXPECT_EQ(run.end.code, c.exitCode) << context;
        EXPECT_TRUE(run.output.empty()) << context;
        const auto lines = Lines(run.errors);
        // Refusals give the reason and the usage line; failures one line.
        ASSERT_EQ(lines.size(), c.exitCode == 2 && c.errorLine.rfind("cannot", 0) != 0 ? 2u : 1u)
            << context;
        EXPECT_EQ(lines.front().rfind("tessary-get: ", 0), 0u) << context;
        EXPECT_NE(lines.back().find(c.errorLine), std::string::npos) << context;
    }
    const auto noCaFile =
        RunToEnd(kProgram, {"-d", d, "--ca-certificate", d + "missing.pem", server_.Url("/ok.bin")},
                 logs_.Path());
    EXPECT_EQ(noCaFile.end.code, 2);
    EXPECT_EQ(Lines(noCaFile.errors).front(), "tessary-get: cannot read the CA certificate file " +
                                                  d + "missing.pem: No such file or directory");
    // A missing netrc file is a bad command line too, as a missing CA file is.
    const auto noNetrc =
        RunToEnd(kProgram, {"-q", "-d", d, "--netrc-file", d + "no-netrc", server_.Url("/ok.bin")},
                 logs_.Path());
    EXPECT_EQ(noNetrc.end.code, 2);
    EXPECT_EQ(Lines(noNetrc.errors).front(), "tessary-get: cannot read the netrc file " + d +
                                                 "no-netrc: No such file or directory");
    // "-o DIR/" names a folder to save in: a missing one points to -d.
    const auto noFolder =
        RunToEnd(kProgram, {"-o", d + "newdir/", server_.Url("/ok.bin")}, logs_.Path());
    EXPECT_EQ(noFolder.end.code, 2);
    EXPECT_EQ(Lines(noFolder.errors).front(), "tessary-get: -o " + d +
                                                  "newdir/: no such folder; -d " + d +
                                                  "newdir/ creates it and saves in it");
    EXPECT_FALSE(std::filesystem::exists(d + "newdir"));
    const auto proxyDown = RunToEnd(
        kProgram, {"-q", "-d", d, "--proxy", "127.0.0.1:1", server_.Url("/ok.bin")}, logs_.Path());
    EXPECT_EQ(proxyDown.end.code, 1);
    EXPECT_NE(proxyDown.errors.find(": cannot reach the proxy 127.0.0.1:1 (Connection refused)"),
              std::string::npos)
        << proxyDown.errors;
    const auto refusedOutput =
        RunToEnd(kProgram, {"-o", "-", server_.Url("/ok.bin")}, logs_.Path());
    EXPECT_NE(refusedOutput.errors.find("-o - (standard output) is not supported"),
              std::string::npos);
    // Only the resume files of the download that got under way stay; no
    // failure leaves its lock file behind.
    EXPECT_EQ(FolderEntries(folder_.Path()),
              (std::vector<std::string>{"busy.bin.vlsegment_0", "busy.bin.vlsegment_0_header",
                                        "busy.bin.vlsegment_0_validators", "cut.bin.vlsegment_0",
                                        "cut.bin.vlsegment_0_header",
                                        "cut.bin.vlsegment_0_validators", "plain-file"}));
}

TEST_F(CommandLineTest, AnAddressWithoutSchemeIsAnHttpOne) {
    const std::string body = PatternBytes(20000, 24);
    server_.AddBytes("/bare.bin", body);
    const std::string bare = "127.0.0.1:" + std::to_string(server_.Port()) + "/bare.bin";
    testsupport::WriteFile(folder_.File("list"), bare + "\n  out=listed.bin\n");
    const auto run = RunToEnd(
        kProgram, {"-q", "-d", folder_.Path(), bare, "-i", folder_.File("list")}, logs_.Path());
    EXPECT_EQ(run.end.code, 0) << run.errors;
    EXPECT_EQ(run.output, folder_.File("bare.bin") + "\n" + folder_.File("listed.bin") + "\n");
    EXPECT_EQ(Sha256File(folder_.File("bare.bin")), Sha256Hex(body));
    EXPECT_EQ(Sha256File(folder_.File("listed.bin")), Sha256Hex(body));
}

TEST_F(CommandLineTest, AFullDiskNamesTheSystemsReason) {
    testsupport::TmpfsFolder small(256 * 1024);
    if (!small.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    // Sparse segment data: the disk fills only as the bytes arrive.
    server_.AddBytes("/big.bin", PatternBytes(1024 * 1024, 15));
    const auto run = RunToEnd(
        kProgram, {"-q", "--retries", "1", "-d", small.Folder().Path(), server_.Url("/big.bin")},
        logs_.Path());
    EXPECT_EQ(run.end.code, 1);
    EXPECT_NE(run.errors.find(": Failed to write file: No space left on device (error -1003)"),
              std::string::npos)
        << run.errors;
}

TEST_F(CommandLineTest, HelpAndVersion) {
    for (const std::string flag : {"--help", "-h"}) {
        const auto help = RunToEnd(kProgram, {flag}, logs_.Path());
        EXPECT_EQ(help.end.code, 0);
        EXPECT_TRUE(help.errors.empty());
        for (const std::string option :
             {"--connections", "--dir",        "--output",   "--input-file", "--jobs",   "--limit",
              "--retries",     "--retry-wait", "--timeout",  "--proxy",      "--header", "--user",
              "--netrc-file",  "--checksum",   "--continue", "--overwrite",  "--json",   "--quiet",
              "--version",     "(default 3)",  "(default 1)"})
            EXPECT_NE(help.output.find(option), std::string::npos) << option;
    }
    const auto version = RunToEnd(kProgram, {"--version"}, logs_.Path());
    EXPECT_EQ(version.end.code, 0);
    EXPECT_EQ(version.output.rfind("tessary-get", 0), 0u) << version.output;
}

TEST_F(CommandLineTest, SummaryLineAndJsonRecord) {
    // Three segments of at least 256 KiB.
    const std::string body = PatternBytes(819200, 3);
    server_.AddBytes("/sum.bin", body);
    const auto plain = RunToEnd(
        kProgram, {"-c", "3", "-d", folder_.Path(), server_.Url("/sum.bin")}, logs_.Path());
    EXPECT_EQ(plain.end.code, 0) << plain.errors;
    EXPECT_EQ(plain.output, folder_.File("sum.bin") + "\n");
    const std::regex saved("saved " + folder_.File("sum.bin") +
                           R"( \[800\.0 KiB\] in \d+\.\d s, [0-9.]+ [KMG]?i?B/s, 3 connections)");
    EXPECT_TRUE(std::regex_match(LastLine(plain.errors), saved)) << plain.errors;

    // The list's checksum= line (aria2c's spelling) checks its own address.
    const std::string digest = Sha256Hex(body);
    testsupport::WriteFile(folder_.File("list.txt"), server_.Url("/sum.bin") +
                                                         "\n  checksum=sha-256=" + digest + "\n" +
                                                         server_.Url("/none.bin") + "\n");
    const auto json = RunToEnd(
        kProgram,
        {"--json", "-q", "-d", folder_.Path(), "--overwrite", "-i", folder_.File("list.txt")},
        logs_.Path());
    EXPECT_EQ(json.end.code, 1) << json.errors;
    const auto records = Lines(json.output);
    ASSERT_EQ(records.size(), 2u) << json.output;
    Poco::JSON::Parser parser;
    const auto good = parser.parse(records[0]).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(good->getValue<std::string>("path"), folder_.File("sum.bin"));
    EXPECT_EQ(good->getValue<int64_t>("size"), 819200);
    EXPECT_EQ(good->getValue<std::string>("sha256"), digest);
    EXPECT_EQ(good->getValue<int>("connections"), 3);
    EXPECT_EQ(good->getValue<int>("result"), 0);
    EXPECT_GE(good->getValue<double>("seconds"), 0.0);
    parser.reset();
    const auto bad = parser.parse(records[1]).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(bad->getValue<int>("result"), -12404);
    EXPECT_EQ(bad->getValue<std::string>("url"), server_.Url("/none.bin"));
    EXPECT_EQ(bad->getValue<std::string>("error"), "server answered HTTP 404");
}

// An input line's tab-separated addresses are sources of one file: the
// progress notes name the dropped one, --json lists each with its bytes, and
// the login given goes to the address's host only.
TEST_F(CommandLineTest, SourcesOfOneFileFromAnInputLine) {
    const std::string body = PatternBytes(2 << 20, 9);
    testsupport::TestHttpServer mirror;
    testsupport::TestHttpServer missing;
    server_.AddBytes("/m.bin", body);
    mirror.AddBytes("/m.bin", body);
    testsupport::WriteFile(
        folder_.File("list.txt"),
        server_.Url("/m.bin") + "\t" + mirror.Url("/m.bin") + "\t" + missing.Url("/m.bin") + "\n");
    const auto run = RunToEnd(
        kProgram,
        {"--json", "-c", "4", "-u", "u:p", "-d", folder_.Path(), "-i", folder_.File("list.txt")},
        logs_.Path());
    ASSERT_EQ(run.end.code, 0) << run.errors;
    EXPECT_EQ(Sha256File(folder_.File("m.bin")), Sha256Hex(body));
    EXPECT_NE(run.errors.find("source " + missing.Url("/m.bin") + " dropped: "), std::string::npos)
        << run.errors;
    Poco::JSON::Parser parser;
    const auto record = parser.parse(LastLine(run.output)).extract<Poco::JSON::Object::Ptr>();
    const auto sources = record->getArray("sources");
    ASSERT_TRUE(sources) << run.output;
    ASSERT_EQ(sources->size(), 3u) << run.output;
    int64_t bytes = 0;
    for (unsigned i = 0; i < 2; ++i) {
        const auto source = sources->getObject(i);
        EXPECT_FALSE(source->getValue<bool>("dropped")) << run.output;
        EXPECT_GT(source->getValue<int64_t>("bytes"), 0) << run.output;
        bytes += source->getValue<int64_t>("bytes");
    }
    EXPECT_GE(bytes, static_cast<int64_t>(body.size()));
    const auto dropped = sources->getObject(2);
    EXPECT_EQ(dropped->getValue<std::string>("url"), missing.Url("/m.bin"));
    EXPECT_TRUE(dropped->getValue<bool>("dropped"));
    EXPECT_NE(dropped->getValue<std::string>("reason").find("404"), std::string::npos);
    for (const auto& request : server_.RequestsFor("/m.bin"))
        EXPECT_TRUE(request.HasHeader("Authorization"));
    for (const auto* other : {&mirror, &missing})
        for (const auto& request : other->Requests())
            EXPECT_FALSE(request.HasHeader("Authorization")) << other->Url();
}

TEST_F(CommandLineTest, InputListWithGoodAndBadAddressesRunsTwoAtATime) {
    const std::string a = PatternBytes(400000, 4), b = PatternBytes(300001, 5),
                      c = PatternBytes(123, 6);
    server_.AddBytes("/a.bin", a);
    server_.AddBytes("/b.bin", b);
    server_.AddBytes("/c.bin", c);
    testsupport::WriteFile(folder_.File("list.txt"),
                           "# three good, two bad\n" + server_.Url("/a.bin") + "\n" +
                               server_.Url("/b.bin") + "\n  dir=" + folder_.File("other") +
                               "\n  out=renamed.bin\n" + server_.Url("/gone.bin") +
                               "\nnot-an-address\n" + server_.Url("/c.bin") + "\n");
    const auto run =
        RunToEnd(kProgram, {"-j", "2", "-d", folder_.File("got"), "-i", folder_.File("list.txt")},
                 logs_.Path());
    EXPECT_EQ(run.end.code, 1) << run.errors;
    EXPECT_EQ(Sha256File(folder_.File("got/a.bin")), Sha256Hex(a));
    EXPECT_EQ(Sha256File(folder_.File("other/renamed.bin")), Sha256Hex(b));
    EXPECT_EQ(Sha256File(folder_.File("got/c.bin")), Sha256Hex(c));
    EXPECT_EQ(FolderEntries(folder_.File("got")), (std::vector<std::string>{"a.bin", "c.bin"}));
    auto paths = Lines(run.output);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{folder_.File("got/a.bin"), folder_.File("got/c.bin"),
                                               folder_.File("other/renamed.bin")}));
    EXPECT_NE(run.errors.find(server_.Url("/gone.bin") + ": server answered HTTP 404"),
              std::string::npos)
        << run.errors;
    EXPECT_NE(run.errors.find("not-an-address: "), std::string::npos) << run.errors;
    EXPECT_TRUE(std::regex_match(LastLine(run.errors),
                                 std::regex(R"(3 done, 2 failed, 683\.7 KiB in \d+\.\d s)")))
        << run.errors;
}

TEST_F(CommandLineTest, AddressesFromStandardInput) {
    const std::string body = PatternBytes(20000, 7);
    server_.AddBytes("/in.bin", body);
    std::istringstream input(server_.Url("/in.bin") + "\n  out=from-stdin.bin\n");
    std::ostringstream out, err;
    const int neverInterrupted = eventfd(0, EFD_CLOEXEC);
    tessaryget::RunContext context{out, err, neverInterrupted, false, &input};
    const int code = tessaryget::GetMain({"-q", "-d", folder_.Path(), "-i", "-"}, context);
    close(neverInterrupted);
    EXPECT_EQ(code, 0) << err.str();
    EXPECT_EQ(out.str(), folder_.File("from-stdin.bin") + "\n");
    EXPECT_EQ(Sha256File(folder_.File("from-stdin.bin")), Sha256Hex(body));
}

TEST_F(CommandLineTest, ChecksumMatchAndMismatch) {
    const std::string body = PatternBytes(250000, 8);
    server_.AddBytes("/sum.bin", body);
    Poco::MD5Engine md5;
    const std::string good = DigestHex(md5, body);
    const auto matched =
        RunToEnd(kProgram,
                 {"-q", "-d", folder_.Path(), "--checksum", "md5=" + good, server_.Url("/sum.bin")},
                 logs_.Path());
    EXPECT_EQ(matched.end.code, 0) << matched.errors;
    EXPECT_EQ(LastLine(matched.output), folder_.File("sum.bin"));

    const std::string wrong(40, '0');
    const auto mismatched = RunToEnd(
        kProgram,
        {"-q", "-d", folder_.File("bad"), "--checksum", "sha1=" + wrong, server_.Url("/sum.bin")},
        logs_.Path());
    EXPECT_EQ(mismatched.end.code, 1);
    EXPECT_TRUE(mismatched.output.empty());
    Poco::SHA1Engine sha1;
    const std::string actual = DigestHex(sha1, body);
    EXPECT_NE(mismatched.errors.find("sha1 mismatch: expected " + wrong + ", got " + actual),
              std::string::npos)
        << mismatched.errors;
    // Never under the final name; kept under one that says what is wrong.
    EXPECT_EQ(FolderEntries(folder_.File("bad")),
              std::vector<std::string>{"sum.bin.checksum-mismatch"});
    EXPECT_EQ(Sha256File(folder_.File("bad/sum.bin.checksum-mismatch")), Sha256Hex(body));

    // A file of that name that is there already (a user's) stays as it is.
    testsupport::WriteFile(folder_.File("bad/sum.bin.checksum-mismatch"), "mine");
    const auto again = RunToEnd(
        kProgram,
        {"-q", "-d", folder_.File("bad"), "--checksum", "sha1=" + wrong, server_.Url("/sum.bin")},
        logs_.Path());
    EXPECT_EQ(again.end.code, 1);
    EXPECT_NE(again.errors.find("the file is kept as " +
                                folder_.File("bad/sum.bin (1).checksum-mismatch")),
              std::string::npos)
        << again.errors;
    EXPECT_EQ(
        FolderEntries(folder_.File("bad")),
        (std::vector<std::string>{"sum.bin (1).checksum-mismatch", "sum.bin.checksum-mismatch"}));
    EXPECT_EQ(Sha256File(folder_.File("bad/sum.bin.checksum-mismatch")), Sha256Hex("mine"));
    EXPECT_EQ(Sha256File(folder_.File("bad/sum.bin (1).checksum-mismatch")), Sha256Hex(body));
}

TEST_F(CommandLineTest, ContinueAdoptsAPartialFileOfAnotherProgram) {
    const std::string body = PatternBytes(900000, 9);
    server_.AddBytes("/half.bin", body);
    // What another downloader left: the first 250000 bytes under the final name.
    testsupport::WriteFile(folder_.File("half.bin"), body.substr(0, 250000));
    const auto run = RunToEnd(
        kProgram, {"--continue", "-c", "3", "-d", folder_.Path(), server_.Url("/half.bin")},
        logs_.Path());
    EXPECT_EQ(run.end.code, 0) << run.errors;
    EXPECT_EQ(LastLine(run.output), folder_.File("half.bin"));
    EXPECT_EQ(Sha256File(folder_.File("half.bin")), Sha256Hex(body));
    EXPECT_EQ(FolderEntries(folder_.Path()), std::vector<std::string>{"half.bin"});
    // The first segment starts where the other program stopped, less the overlap.
    EXPECT_EQ(DataRangeStarts(server_.RequestsFor("/half.bin")),
              (std::vector<int64_t>{249000, 300000, 600000}));
    EXPECT_NE(run.errors.find("continuing half.bin: 244.1 KiB written by another program"),
              std::string::npos)
        << run.errors;
    EXPECT_NE(run.errors.find("resuming: 27 % already on disk"), std::string::npos) << run.errors;
}

TEST_F(CommandLineTest, ContinueLeavesAPartialFileAloneWhileAnotherDownloadPlansItsName) {
    const std::string body = PatternBytes(900000, 22);
    server_.AddBytes("/held.bin", body);
    const std::string partial = body.substr(0, 250000);
    testsupport::WriteFile(folder_.File("held.bin"), partial);
    // Another download of the name holds its plan (another address of the
    // same run, or another process): taking the file over meanwhile would
    // move and grow it under that download.
    const auto held =
        downloader::CTargetLock::TryAcquire(folder_.File("held.bin.vlsegment_0_lock"));
    ASSERT_TRUE(held);

    const auto run =
        RunToEnd(kProgram, {"-q", "--continue", "-d", folder_.Path(), server_.Url("/held.bin")},
                 logs_.Path());
    EXPECT_EQ(run.end.code, 1) << run.errors;
    EXPECT_EQ(Sha256File(folder_.File("held.bin")), Sha256Hex(partial));
    EXPECT_FALSE(std::filesystem::exists(folder_.File("held.bin.vlsegment_0")));
}

TEST_F(CommandLineTest, ProxyVariablesAreHonoured) {
    const std::string body = PatternBytes(300000, 10);
    server_.AddBytes("/via.bin", body);
    gettest::CountingRelay proxy(server_.Port());  // logs what comes through
    const std::string proxyUrl = proxy.Url("");
    const std::string viaProxy = "http://tessary-proxied.invalid:8123/via.bin";
    {
        ScopedVariable variable("http_proxy", proxyUrl);
        const auto run = RunToEnd(kProgram, {"-q", "-d", folder_.Path(), viaProxy}, logs_.Path());
        EXPECT_EQ(run.end.code, 0) << run.errors;
        EXPECT_EQ(Sha256File(folder_.File("via.bin")), Sha256Hex(body));
        const auto connections = proxy.Connections();
        // The probe's answer carries the one segment.
        ASSERT_EQ(connections.size(), 1u);
        for (const auto& connection : connections)
            EXPECT_EQ(connection.requestHead.rfind("GET " + viaProxy + " HTTP/1.1\r\n", 0), 0u)
                << connection.requestHead;
    }
    {
        // no_proxy sends the local address direct, past the proxy.
        ScopedVariable variable("http_proxy", proxyUrl);
        ScopedVariable exclusion("no_proxy", "localhost,127.0.0.1");
        const size_t before = proxy.Connections().size();
        const auto run =
            RunToEnd(kProgram, {"-q", "--overwrite", "-d", folder_.Path(), server_.Url("/via.bin")},
                     logs_.Path());
        EXPECT_EQ(run.end.code, 0) << run.errors;
        EXPECT_EQ(proxy.Connections().size(), before);
    }
    {
        // --proxy takes the place of the variables.
        ScopedVariable variable("http_proxy", "http://127.0.0.1:1");
        const auto run = RunToEnd(kProgram,
                                  {"-q", "--overwrite", "-d", folder_.Path(), "--proxy",
                                   proxyUrl.substr(0, proxyUrl.size() - 1), viaProxy},
                                  logs_.Path());
        EXPECT_EQ(run.end.code, 0) << run.errors;
    }
    {
        ScopedVariable variable("http_proxy", "proxy-without-port");
        const auto run = RunToEnd(kProgram, {"-q", "-d", folder_.Path(), viaProxy}, logs_.Path());
        EXPECT_EQ(run.end.code, 1);
        EXPECT_NE(run.errors.find("bad proxy in http_proxy"), std::string::npos) << run.errors;
    }
}

TEST_F(CommandLineTest, FtpWithAProxySaysItGoesDirect) {
    testsupport::TestFtpServer ftp;
    const std::string body = PatternBytes(40000, 11);
    ftp.AddFile("/pub/f.bin", body);
    ScopedVariable variable("ftp_proxy", "http://127.0.0.1:1/");
    const auto run =
        RunToEnd(kProgram, {"-d", folder_.Path(), ftp.Url("/pub/f.bin")}, logs_.Path());
    EXPECT_EQ(run.end.code, 0) << run.errors;
    EXPECT_EQ(Lines(run.errors).front(), "FTP goes direct: ftp_proxy is not used");
    EXPECT_EQ(Sha256File(folder_.File("f.bin")), Sha256Hex(body));
}

TEST_F(CommandLineTest, HeadersUserAgentAndLogins) {
    server_.AddBytes("/h.bin", PatternBytes(600000, 12));  // two segments of 256 KiB or more
    const auto run = RunToEnd(
        kProgram,
        {"-q", "-c", "2", "-d", folder_.Path(), "-H", "Cookie: a=1", "-H", "Cookie: b=2", "-H",
         "X-Many: 1", "-H", "X-Many: 2", "--user", "al:pa:ss", server_.Url("/h.bin")},
        logs_.Path());
    EXPECT_EQ(run.end.code, 0) << run.errors;
    auto requests = server_.RequestsFor("/h.bin");
    // The probe (whose answer carries the first segment) and the second segment.
    ASSERT_GE(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.Header("Cookie").value_or(""), "a=1; b=2");
        EXPECT_EQ(request.Header("X-Many").value_or(""), "1, 2");
        EXPECT_EQ(request.Header("User-Agent").value_or("").rfind("tessary-get/", 0), 0u);
        EXPECT_EQ(request.Header("Authorization").value_or(""), "Basic YWw6cGE6c3M=");
    }

    // ~/.netrc for a host given without user-info; -H's agent wins.
    testsupport::WriteFile(home_folder_.File(".netrc"),
                           "machine 127.0.0.1 login net password rc\n");
    server_.ClearRequests();
    const auto netrc = RunToEnd(kProgram,
                                {"-q", "--overwrite", "-d", folder_.Path(), "-H",
                                 "User-Agent: mine/1", server_.Url("/h.bin")},
                                logs_.Path());
    EXPECT_EQ(netrc.end.code, 0) << netrc.errors;
    requests = server_.RequestsFor("/h.bin");
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
        EXPECT_EQ(request.Header("Authorization").value_or(""), "Basic bmV0OnJj");  // net:rc
        EXPECT_EQ(request.Header("User-Agent").value_or(""), "mine/1");
    }

    // FTP takes the netrc login from --netrc-file.
    testsupport::TestFtpServer ftp;
    ftp.AllowAnonymous(false);
    ftp.AddUser("bob", "secret");
    ftp.AddFile("/f.bin", PatternBytes(30000, 13));
    testsupport::WriteFile(folder_.File("ftp-netrc"),
                           "machine 127.0.0.1 login bob password secret\n");
    const auto ftpRun = RunToEnd(
        kProgram,
        {"-q", "-d", folder_.Path(), "--netrc-file", folder_.File("ftp-netrc"), ftp.Url("/f.bin")},
        logs_.Path());
    EXPECT_EQ(ftpRun.end.code, 0) << ftpRun.errors;
    const auto commands = ftp.Commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "USER bob"), commands.end());
}

TEST_F(CommandLineTest, TerminateStopsCleanlyAndTheRerunNotesTheResume) {
    const std::string body = PatternBytes(1200000, 14);
    testsupport::Route slow = testsupport::Route::Bytes(body);
    slow.rateLimit = 100000;
    server_.AddRoute("/term.bin", slow);
    const std::string target = folder_.File("term.bin");
    ChildProcess child(kProgram, {"-q", "-c", "3", "-d", folder_.Path(), server_.Url("/term.bin")},
                       logs_.Path());
    for (;;) {
        const auto records = testsupport::ReadSegmentRecords(testsupport::HeaderFileOf(target));
        if (records.size() == 3 && records[0].Recorded() > 8192) break;
        ASSERT_FALSE(child.HasEnded()) << child.Errors();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    child.Signal(SIGTERM);
    const auto end = child.Wait();
    ASSERT_TRUE(end.exited);
    EXPECT_EQ(end.code, 143);
    EXPECT_EQ(LastLine(child.Errors()),
              "tessary-get: terminated; run the same command again to resume");
    // The resume files stay; the lock file does not.
    EXPECT_EQ(FolderEntries(folder_.Path()),
              (std::vector<std::string>{"term.bin.vlsegment_0", "term.bin.vlsegment_0_header",
                                        "term.bin.vlsegment_0_validators"}));

    server_.AddBytes("/term.bin", body);
    const auto rerun = RunToEnd(
        kProgram, {"-c", "4", "-d", folder_.Path(), server_.Url("/term.bin")}, logs_.Path());
    EXPECT_EQ(rerun.end.code, 0) << rerun.errors;
    EXPECT_EQ(Sha256File(target), Sha256Hex(body));
    const auto lines = Lines(rerun.errors);
    ASSERT_GE(lines.size(), 3u) << rerun.errors;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(resuming: \d+ % already on disk)")))
        << lines[0];
    EXPECT_EQ(lines[1], "resuming with the earlier plan's 3 connections, not 4");
    EXPECT_NE(lines.back().find(", 3 connections"), std::string::npos) << lines.back();
}

TEST_F(CommandLineTest, ContinueNeverTakesOverALinkAtTheFinalName) {
    const std::string body = PatternBytes(600000, 21);
    server_.AddBytes("/l.bin", body);
    // A neighbour's link under the final name, to a file of someone else's.
    testsupport::TempDir elsewhere;
    const std::string theirs = "someone else's bytes";
    testsupport::WriteFile(elsewhere.File("theirs"), theirs);
    std::filesystem::create_symlink(elsewhere.File("theirs"), folder_.File("l.bin"));

    const auto run = RunToEnd(
        kProgram, {"-q", "--continue", "-d", folder_.Path(), server_.Url("/l.bin")}, logs_.Path());
    EXPECT_EQ(run.end.code, 0) << run.errors;
    EXPECT_EQ(Sha256File(elsewhere.File("theirs")), Sha256Hex(theirs));
    EXPECT_TRUE(std::filesystem::is_symlink(folder_.File("l.bin")));
    EXPECT_EQ(Sha256File(LastLine(run.output)), Sha256Hex(body));
}

TEST_F(CommandLineTest, ServerChosenNamesNeverMeetContinueOrOverwrite) {
    const std::string body = PatternBytes(300000, 16);
    testsupport::Route bashrc = testsupport::Route::Bytes(body);
    bashrc.contentDisposition = "attachment; filename=\".bashrc\"";
    server_.AddRoute("/x.bin", bashrc);
    testsupport::Route keep = testsupport::Route::Bytes(body);
    keep.contentDisposition = "attachment; filename=\"keep.txt\"";
    server_.AddRoute("/y.bin", keep);
    const std::string settings = "export PATH=/usr/bin\n";
    testsupport::WriteFile(folder_.File(".bashrc"), settings);
    testsupport::WriteFile(folder_.File("keep.txt"), "mine");

    // --continue takes over only a file of the address's own name.
    const auto continued = RunToEnd(
        kProgram, {"-q", "--continue", "-d", folder_.Path(), server_.Url("/x.bin")}, logs_.Path());
    EXPECT_EQ(continued.end.code, 0) << continued.errors;
    EXPECT_EQ(continued.output, folder_.File("x.bin") + "\n");
    EXPECT_EQ(Sha256File(folder_.File("x.bin")), Sha256Hex(body));
    EXPECT_EQ(Sha256File(folder_.File(".bashrc")), Sha256Hex(settings));

    // --overwrite replaces only a name the user gave.
    const auto overwritten = RunToEnd(
        kProgram, {"-q", "--overwrite", "-d", folder_.Path(), server_.Url("/y.bin")}, logs_.Path());
    EXPECT_EQ(overwritten.end.code, 0) << overwritten.errors;
    EXPECT_EQ(overwritten.output, folder_.File("y.bin") + "\n");
    EXPECT_EQ(Sha256File(folder_.File("keep.txt")), Sha256Hex("mine"));
}

TEST_F(CommandLineTest, AFileSavedEarlierInTheRunIsNeverTakenByALaterAddressOfItsName) {
    // The later address's file is longer, so it could continue the earlier one.
    const std::string first = PatternBytes(40000, 21), second = PatternBytes(90000, 22);
    server_.AddBytes("/one/f.bin", first);
    server_.AddBytes("/two/f.bin", second);
    testsupport::WriteFile(folder_.File("list.txt"),
                           server_.Url("/one/f.bin") + "\n" + server_.Url("/two/f.bin") + "\n");
    for (const std::string option : {"--continue", "--overwrite"}) {
        SCOPED_TRACE(option);
        testsupport::TempDir folder;
        const auto run =
            RunToEnd(kProgram, {"-q", option, "-d", folder.Path(), "-i", folder_.File("list.txt")},
                     logs_.Path());
        EXPECT_EQ(run.end.code, 0) << run.errors;
        EXPECT_EQ(run.output, folder.File("f.bin") + "\n" + folder.File("f (1).bin") + "\n");
        EXPECT_EQ(Sha256File(folder.File("f.bin")), Sha256Hex(first));
        EXPECT_EQ(Sha256File(folder.File("f (1).bin")), Sha256Hex(second));
    }
}

// Two addresses of one name at once (-j 2): whichever plans the name second
// takes a name of its own rather than failing on the first one's lock. Each
// download's second request waits until the other download has made one
// too, so both plans are held at the same time.
TEST_F(CommandLineTest, TwoAddressesOfOneNameAtOnceEachGetAName) {
    const std::string first = PatternBytes(4 << 20, 31), second = PatternBytes(4 << 20, 32);
    std::mutex mutex;
    std::condition_variable asked;
    std::map<std::string, int> requests;
    const auto route = [&](const std::string& path, const std::string& body) {
        testsupport::Route route = testsupport::Route::Bytes(body);
        route.hook = [&, path](const testsupport::RecordedRequest&) {
            std::unique_lock<std::mutex> lock(mutex);
            ++requests[path];
            asked.notify_all();
            // Bounded, so that a run without the mend ends in time.
            asked.wait_for(lock, std::chrono::seconds(10), [&] {
                return requests[path] < 2 || (requests["/one"] >= 2 && requests["/two"] >= 2);
            });
            return std::optional<testsupport::Response>();
        };
        server_.AddRoute(path + "/f.bin", route);
    };
    route("/one", first);
    route("/two", second);
    testsupport::WriteFile(folder_.File("list.txt"),
                           server_.Url("/one/f.bin") + "\n" + server_.Url("/two/f.bin") + "\n");
    const auto run = RunToEnd(
        kProgram, {"-c", "2", "-j", "2", "-d", folder_.Path(), "-i", folder_.File("list.txt")},
        logs_.Path());
    EXPECT_EQ(run.end.code, 0) << run.errors;
    EXPECT_NE(run.errors.find("this one gets a name of its own"), std::string::npos) << run.errors;
    const std::set<std::string> saved = {Sha256File(folder_.File("f.bin")),
                                         Sha256File(folder_.File("f (1).bin"))};
    EXPECT_EQ(saved, (std::set<std::string>{Sha256Hex(first), Sha256Hex(second)}));
}

TEST_F(CommandLineTest, RerunsAndExistingFiles) {
    const std::string body = PatternBytes(40000, 17);
    server_.AddBytes("/r.bin", body);
    server_.AddBytes("/d.bin", body);
    server_.AddBytes("/p.bin", body);
    const std::string d = folder_.Path();
    ASSERT_EQ(RunToEnd(kProgram, {"-d", d, server_.Url("/r.bin")}, logs_.Path()).end.code, 0);

    // A rerun after the server's file changed says that the name was taken.
    server_.AddBytes("/r.bin", body + "longer");
    const auto rerun = RunToEnd(kProgram, {"-d", d, server_.Url("/r.bin")}, logs_.Path());
    EXPECT_EQ(rerun.end.code, 0) << rerun.errors;
    EXPECT_EQ(rerun.output, folder_.File("r (1).bin") + "\n");
    EXPECT_EQ(Lines(rerun.errors).front(),
              folder_.File("r.bin") + " exists; saved as " + folder_.File("r (1).bin") +
                  " (--overwrite replaces it, --skip-existing keeps it)")
        << rerun.errors;

    // --skip-existing asks the server nothing.
    const size_t asked = server_.RequestsFor("/r.bin").size();
    const auto skipped =
        RunToEnd(kProgram, {"--skip-existing", "-d", d, server_.Url("/r.bin")}, logs_.Path());
    EXPECT_EQ(skipped.end.code, 0) << skipped.errors;
    EXPECT_EQ(skipped.output, folder_.File("r.bin") + "\n");
    EXPECT_EQ(Lines(skipped.errors).front(),
              "kept " + folder_.File("r.bin") + ": it exists (--skip-existing)");
    EXPECT_EQ(server_.RequestsFor("/r.bin").size(), asked);

    // -o naming a folder saves in it; --overwrite never replaces a folder.
    std::filesystem::create_directory(folder_.File("sub"));
    std::filesystem::create_directory(folder_.File("d.bin"));
    const auto inFolder =
        RunToEnd(kProgram, {"-q", "-o", folder_.File("sub"), server_.Url("/r.bin")}, logs_.Path());
    EXPECT_EQ(inFolder.output, folder_.File("sub/r.bin") + "\n") << inFolder.errors;
    const auto notAFolder =
        RunToEnd(kProgram, {"-q", "--overwrite", "-d", d, server_.Url("/d.bin")}, logs_.Path());
    EXPECT_EQ(notAFolder.output, folder_.File("d (1).bin") + "\n") << notAFolder.errors;
    EXPECT_TRUE(std::filesystem::is_directory(folder_.File("d.bin")));

    // What another program left under the name gets a hint.
    testsupport::WriteFile(folder_.File("p.bin"), body.substr(0, 1000));
    const auto partial = RunToEnd(kProgram, {"-d", d, server_.Url("/p.bin")}, logs_.Path());
    EXPECT_EQ(partial.end.code, 0) << partial.errors;
    EXPECT_EQ(Lines(partial.errors).front(),
              folder_.File("p.bin") + " exists; use --continue to go on from it");
    EXPECT_EQ(Sha256File(folder_.File("p (1).bin")), Sha256Hex(body));
}

TEST_F(CommandLineTest, PasswordsLeaveTheCommandLineAtOnce) {
    testsupport::Route slow = testsupport::Route::Bytes(PatternBytes(400000, 18));
    slow.rateLimit = 50000;
    server_.AddRoute("/slow.bin", slow);
    std::string address = server_.Url("/slow.bin");
    address.insert(address.find("://") + 3, "bob:sekrit@");
    gettest::CountingRelay proxy(server_.Port());
    std::string proxyAddress = proxy.Url("");
    proxyAddress.insert(proxyAddress.find("://") + 3, "carol:opensesame@");
    ChildProcess child(kProgram,
                       {"-q", "-c", "1", "-d", folder_.Path(), "-u", "alice:hunter2", "--proxy",
                        proxyAddress, address},
                       logs_.Path());
    // The child has read its arguments once it has asked for the file.
    while (server_.RequestsFor("/slow.bin").empty() && !child.HasEnded())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream file("/proc/" + std::to_string(child.Pid()) + "/cmdline");
    std::string commandLine((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    child.Signal(SIGTERM);
    child.Wait();
    std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
    ASSERT_NE(commandLine.find("/slow.bin"), std::string::npos) << commandLine;
    for (const std::string secret : {"alice:hunter2", "hunter2", "sekrit", "opensesame"})
        EXPECT_EQ(commandLine.find(secret), std::string::npos) << commandLine;
}

/// A route's answer held back until the test lets it go: while it waits, the
/// client has read its arguments and sits in its download.
class HeldAnswer {
public:
    testsupport::Route Route() {
        testsupport::Route route = testsupport::Route::Bytes("x");
        route.hook = [state = state_](const testsupport::RecordedRequest&) {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->arrived = true;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->released; });
            return std::optional<testsupport::Response>();
        };
        return route;
    }
    /// True once a request waits (false after 30 s without one).
    bool WaitForRequest() {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(30),
                                        [&] { return state_->arrived; });
    }
    ~HeldAnswer() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool arrived = false;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(CommandLineTest, TheUserOptionIsBlankedHoweverItIsWritten) {
    const std::vector<std::vector<std::string>> forms = {{"-qu", "alice:hunter2"},
                                                         {"-qualice:hunter2"},
                                                         {"-q", "-ualice:hunter2"},
                                                         {"-q", "--user=alice:hunter2"},
                                                         {"-q", "-u", "alice:hunter2"}};
    for (const auto& form : forms) {
        SCOPED_TRACE(form.front());
        HeldAnswer held;
        server_.AddRoute("/held.bin", held.Route());
        std::vector<std::string> arguments = form;
        arguments.insert(arguments.end(), {"-d", folder_.Path(), server_.Url("/held.bin")});
        ChildProcess child(kProgram, arguments, logs_.Path());
        ASSERT_TRUE(held.WaitForRequest()) << child.Errors();
        std::ifstream file("/proc/" + std::to_string(child.Pid()) + "/cmdline");
        std::string commandLine((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
        child.Signal(SIGTERM);
        std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
        EXPECT_NE(commandLine.find("/held.bin"), std::string::npos) << commandLine;
        EXPECT_EQ(commandLine.find("hunter2"), std::string::npos) << commandLine;
        EXPECT_EQ(commandLine.find("alice"), std::string::npos) << commandLine;
        // The login itself went out as given.
        const auto requests = server_.RequestsFor("/held.bin");
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.front().Header("Authorization"), "Basic YWxpY2U6aHVudGVyMg==");
        EXPECT_EQ(child.Wait().code, 143) << child.Errors();
    }
}

/// A pseudo-terminal: the child's side is SlaveName(), the test types and
/// reads on the other.
class PseudoTerminal {
public:
    PseudoTerminal() : master_(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            throw std::runtime_error("no pseudo-terminal");
    }
    ~PseudoTerminal() { close(master_); }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    std::string SlaveName() const { return ptsname(master_); }
    void Type(const std::string& text) {
        ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    /// What the terminal shows from now until `text` has appeared (at most 30 s).
    std::string ReadUntil(const std::string& text) {
        std::string shown;
        while (shown.find(text) == std::string::npos) {
            pollfd descriptor = {master_, POLLIN, 0};
            if (poll(&descriptor, 1, 30000) <= 0) break;
            char buffer[256];
            const ssize_t count = read(master_, buffer, sizeof buffer);
            if (count <= 0) break;
            shown.append(buffer, static_cast<size_t>(count));
        }
        return shown;
    }

private:
    int master_;
};

TEST_F(CommandLineTest, AUserWithoutPasswordIsAskedOnTheTerminalWithoutEcho) {
    const std::string body = PatternBytes(30000, 23);
    server_.AddBytes("/private.bin", body);
    const std::vector<std::string> arguments = {"-q", "-u",           "alice",
                                                "-d", folder_.Path(), server_.Url("/private.bin")};
    PseudoTerminal terminal;
    ChildProcess child(kProgram, arguments, logs_.Path(), {true, terminal.SlaveName()});
    const std::string prompt = "Enter the password for alice: ";
    ASSERT_NE(terminal.ReadUntil(prompt).find(prompt), std::string::npos) << child.Errors();
    terminal.Type("hunter2\n");
    const std::string shown = terminal.ReadUntil("\n");
    EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
    const auto end = child.Wait();
    EXPECT_EQ(end.code, 0) << child.Errors();
    EXPECT_EQ(Sha256File(folder_.File("private.bin")), Sha256Hex(body));
    const auto requests = server_.RequestsFor("/private.bin");
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests)
        EXPECT_EQ(request.Header("Authorization"), "Basic YWxpY2U6aHVudGVyMg==");

    // Without a terminal to ask on, it is a bad command line.
    server_.ClearRequests();
    ChildProcess detached(kProgram, arguments, logs_.Path(), {true, {}});
    const auto refused = detached.Wait();
    EXPECT_EQ(refused.code, 2);
    EXPECT_NE(detached.Errors().find("tessary-get: -u alice has no password and there is no "
                                     "terminal to ask for it; give -u USER:PASSWORD or "
                                     "--netrc-file FILE"),
              std::string::npos)
        << detached.Errors();
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(CommandLineTest, ServerTextCannotSteerTheTerminal) {
    testsupport::TestFtpServer ftp;
    ftp.AddFile("/f.bin", PatternBytes(30000, 19));
    ftp.SetRetrieveHook([](std::uint64_t, std::uint64_t) {
        testsupport::RetrieveFault fault;
        fault.refusal = "550 \x1b]0;owned\x07\x1b[2J gone\xe2\x80\xae";
        return fault;
    });
    const auto run = RunToEnd(
        kProgram, {"-q", "--retries", "1", "-d", folder_.Path(), ftp.Url("/f.bin")}, logs_.Path());
    EXPECT_EQ(run.end.code, 1);
    EXPECT_NE(run.errors.find("\\x1b]0;owned\\x07\\x1b[2J gone\\u{202e}"), std::string::npos)
        << run.errors;
    EXPECT_EQ(run.errors.find('\x1b'), std::string::npos);
    EXPECT_EQ(run.errors.find('\x07'), std::string::npos);
}

TEST_F(CommandLineTest, TimestampingFetchesOnlyAFileNewerThanTheLocalOne) {
    const std::string body = PatternBytes(20000, 22);
    testsupport::Route dated = testsupport::Route::Bytes(body);
    dated.headers = {{"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}};
    server_.AddRoute("/n.bin", dated);
    const std::string local = folder_.File("n.bin");
    const auto dateLocal = [&](time_t when) {
        const timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, local.c_str(), times, 0), 0);
    };
    const auto run = [&] {
        return RunToEnd(kProgram, {"-N", "-d", folder_.Path(), server_.Url("/n.bin")},
                        logs_.Path());
    };

    // The local file is newer: kept as it is.
    testsupport::WriteFile(local, "mine");
    dateLocal(1600000000);
    const auto kept = run();
    EXPECT_EQ(kept.end.code, 0) << kept.errors;
    EXPECT_EQ(Lines(kept.errors).front(), "not newer; kept " + local);
    EXPECT_EQ(LastLine(kept.output), local);
    EXPECT_EQ(Sha256File(local), Sha256Hex("mine"));

    // The server's file is newer: it replaces the local one, and takes its time.
    dateLocal(1400000000);
    const auto fetched = run();
    EXPECT_EQ(fetched.end.code, 0) << fetched.errors;
    EXPECT_EQ(LastLine(fetched.output), local);
    EXPECT_EQ(Sha256File(local), Sha256Hex(body));
    EXPECT_EQ(FolderEntries(folder_.Path()), std::vector<std::string>{"n.bin"});
}

TEST_F(CommandLineTest, TheFileTakesTheServersTime) {
    testsupport::Route dated = testsupport::Route::Bytes(PatternBytes(20000, 20));
    dated.headers = {{"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}};
    server_.AddRoute("/dated.bin", dated);
    const auto modified = [](const std::string& path) {
        struct stat status {};
        return stat(path.c_str(), &status) == 0 ? status.st_mtime : -1;
    };
    const auto run =
        RunToEnd(kProgram, {"-q", "-d", folder_.Path(), server_.Url("/dated.bin")}, logs_.Path());
    EXPECT_EQ(run.end.code, 0) << run.errors;
    EXPECT_EQ(modified(folder_.File("dated.bin")), 1445412480);

    const auto own = RunToEnd(
        kProgram,
        {"-q", "--no-remote-time", "-o", folder_.File("own.bin"), server_.Url("/dated.bin")},
        logs_.Path());
    EXPECT_EQ(own.end.code, 0) << own.errors;
    EXPECT_GT(modified(folder_.File("own.bin")), 1445412480);

    // Over FTP the time is the one MDTM gives, and -N compares with it.
    testsupport::TestFtpServer ftp;
    ftp.AddFile("/pub/ftp.bin", PatternBytes(20000, 23));
    ftp.SetModifiedTime("20151021072800");
    const auto overFtp =
        RunToEnd(kProgram, {"-q", "-d", folder_.Path(), ftp.Url("/pub/ftp.bin")}, logs_.Path());
    EXPECT_EQ(overFtp.end.code, 0) << overFtp.errors;
    EXPECT_EQ(modified(folder_.File("ftp.bin")), 1445412480);
    const auto notNewer =
        RunToEnd(kProgram, {"-N", "-d", folder_.Path(), ftp.Url("/pub/ftp.bin")}, logs_.Path());
    EXPECT_EQ(notNewer.end.code, 0) << notNewer.errors;
    EXPECT_EQ(Lines(notNewer.errors).front(), "not newer; kept " + folder_.File("ftp.bin"));
}
