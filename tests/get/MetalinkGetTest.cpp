// --metalink, --follow-metalink and the probe's digest headers: the jobs a
// Metalink gives, and downloads that come out exact from the first source,
// or fail unnamed when the server's file is not the one described.
#include <Poco/Base64Encoder.h>
#include <Poco/DigestEngine.h>
#include <Poco/SHA2Engine.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "apps/get/MetalinkJobs.h"
#include "tests/get/FolderEntries.h"
#include "tests/get/GetRun.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

namespace {

using gettest::FolderEntries;
using gettest::RunGetMain;
using testsupport::PatternBytes;
using testsupport::Sha256File;
using testsupport::Sha256Hex;

std::string Sha256Base64(const std::string& bytes) {
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(bytes);
    const Poco::DigestEngine::Digest& digest = engine.digest();
    std::ostringstream encoded;
    Poco::Base64Encoder encoder(encoded);
    encoder.write(reinterpret_cast<const char*>(digest.data()),
                  static_cast<std::streamsize>(digest.size()));
    encoder.close();
    return encoded.str();
}

std::string MetalinkText(const std::string& files) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">\n" +
           files + "</metalink>\n";
}

/// One <file> with its size, sha-256 and addresses ("URL" or "URL|PRIORITY").
std::string MetalinkFileText(const std::string& name, int64_t size, const std::string& sha256,
                             const std::vector<std::string>& urls) {
    std::string text = "<file name=\"" + name + "\"><size>" + std::to_string(size) +
                       "</size><hash type=\"sha-256\">" + sha256 + "</hash>";
    for (const auto& url : urls) {
        const auto bar = url.find('|');
        text += bar == std::string::npos ? "<url>" + url + "</url>"
                                         : "<url priority=\"" + url.substr(bar + 1) + "\">" +
                                               url.substr(0, bar) + "</url>";
    }
    return text + "</file>\n";
}

class MetalinkGetTest : public ::testing::Test {
protected:
    std::string WriteMetalink(const std::string& text) {
        const std::string path = files_.File("list.meta4");
        testsupport::WriteFile(path, text);
        return path;
    }

    testsupport::TestHttpServer server_;
    testsupport::TempDir folder_;
    testsupport::TempDir files_;
};

TEST_F(MetalinkGetTest, JobsOfAMetalinkFile) {
    const std::string hash(64, 'b');
    const std::string path = WriteMetalink(
        MetalinkText(MetalinkFileText("one.iso", 10, hash,
                                      {"http://c.example/one.iso|3", "ftp://a.example/one.iso|1",
                                       "http://b.example/one.iso|2"}) +
                     "<file name=\"two.bin\"><hash type=\"md5\">" + std::string(32, 'C') +
                     "</hash><url>http://d.example/two.bin</url></file>"));
    tessaryget::GetOptions options;
    options.directory = "/downloads";
    const tessaryget::InputList list = tessaryget::ReadMetalinkJobs(path, options);
    ASSERT_EQ(list.error, "");
    ASSERT_EQ(list.jobs.size(), 2u);
    const tessaryget::Job& one = list.jobs[0];
    EXPECT_EQ(one.url, "ftp://a.example/one.iso");
    EXPECT_EQ(one.mirrors,
              (std::vector<std::string>{"http://b.example/one.iso", "http://c.example/one.iso"}));
    EXPECT_EQ(one.directory, "/downloads");
    EXPECT_EQ(one.output, "one.iso");
    EXPECT_EQ(one.size, 10);
    ASSERT_TRUE(one.checksum);
    EXPECT_EQ(one.checksum->algorithm, "sha256");
    EXPECT_EQ(one.checksum->hex, hash);
    // Without a sha-256 the strongest hash the engine checks; without a size none.
    const tessaryget::Job& two = list.jobs[1];
    EXPECT_EQ(two.output, "two.bin");
    EXPECT_FALSE(two.size);
    ASSERT_TRUE(two.checksum);
    EXPECT_EQ(two.checksum->algorithm, "md5");
    EXPECT_EQ(two.checksum->hex, std::string(32, 'c'));

    // -o and --checksum name one file; a Metalink of several is refused with them.
    options.outputName = "mine.iso";
    EXPECT_NE(tessaryget::ReadMetalinkJobs(path, options).error.find("-o names one file"),
              std::string::npos);
}

TEST_F(MetalinkGetTest, RefusedMetalinkFilesStopTheRun) {
    struct Case {
        const char* what;
        std::string text;
        const char* error;
    };
    const std::string url = "<url>http://h.example/f</url>";
    const Case cases[] = {
        {"entities",
         "<!DOCTYPE m [<!ENTITY x \"y\">]><metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">"
         "<file name=\"f\">" +
             url + "</file></metalink>",
         "document type declaration"},
        {"folder in the name", MetalinkText("<file name=\"../f\">" + url + "</file>"),
         "names a folder"},
        {"larger than the bound", std::string(downloader::kMetalinkSizeLimit + 1, ' '),
         "larger than 1 MiB"},
    };
    for (const Case& c : cases) {
        const auto run =
            RunGetMain({"-q", "-d", folder_.Path(), "--metalink", WriteMetalink(c.text)});
        EXPECT_EQ(run.code, tessaryget::kExitUsage) << c.what;
        EXPECT_NE(run.errors.find(c.error), std::string::npos) << c.what << ": " << run.errors;
        EXPECT_TRUE(FolderEntries(folder_.Path()).empty()) << c.what;
    }
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(MetalinkGetTest, DownloadsTheDescribedFileFromItsBestAddress) {
    const std::string body = PatternBytes(600 * 1024, 5);
    server_.AddBytes("/best.bin", body);
    server_.AddBytes("/other.bin", body);
    const std::string path = WriteMetalink(MetalinkText(
        MetalinkFileText("described.bin", static_cast<int64_t>(body.size()), Sha256Hex(body),
                         {server_.Url("/other.bin") + "|2", server_.Url("/best.bin") + "|1"})));
    const auto run = RunGetMain({"-q", "-d", folder_.Path(), "--metalink", path});
    ASSERT_EQ(run.code, tessaryget::kExitSuccess) << run.errors;
    EXPECT_EQ(run.output, folder_.File("described.bin") + "\n");
    EXPECT_EQ(Sha256File(folder_.File("described.bin")), Sha256Hex(body));
    EXPECT_FALSE(server_.RequestsFor("/best.bin").empty());
    // The other address is a further source of the same file, probed beside it.
    EXPECT_FALSE(server_.RequestsFor("/other.bin").empty());
}

TEST_F(MetalinkGetTest, AFileOtherThanDescribedIsNeverNamed) {
    const std::string body = PatternBytes(300 * 1024, 6);
    server_.AddBytes("/f.bin", body);
    const int64_t size = static_cast<int64_t>(body.size());
    // A wrong hash: checked before the name, as --checksum is.
    const std::string wrongHash(64, '0');
    auto run = RunGetMain({"-q", "-d", folder_.Path(), "--metalink",
                           WriteMetalink(MetalinkText(MetalinkFileText("f.bin", size, wrongHash,
                                                                       {server_.Url("/f.bin")})))});
    EXPECT_EQ(run.code, tessaryget::kExitFailure);
    EXPECT_NE(
        run.errors.find("sha256 mismatch: expected " + wrongHash + ", got " + Sha256Hex(body)),
        std::string::npos)
        << run.errors;
    EXPECT_EQ(FolderEntries(folder_.Path()), std::vector<std::string>{"f.bin.checksum-mismatch"});

    // Another size: refused before a byte of the file is fetched.
    testsupport::TempDir other;
    server_.ClearRequests();
    run = RunGetMain({"-q", "-d", other.Path(), "--metalink",
                      WriteMetalink(MetalinkText(MetalinkFileText(
                          "f.bin", size + 1, Sha256Hex(body), {server_.Url("/f.bin")})))});
    EXPECT_EQ(run.code, tessaryget::kExitFailure);
    EXPECT_NE(run.errors.find("the server's file has " + std::to_string(size) +
                              " bytes, the Metalink says " + std::to_string(size + 1)),
              std::string::npos)
        << run.errors;
    EXPECT_TRUE(FolderEntries(other.Path()).empty());
    for (const auto& request : server_.RequestsFor("/f.bin"))
        EXPECT_EQ(request.Header("Range"), "bytes=0-1");
}

TEST_F(MetalinkGetTest, DigestHeadersAreCheckedBeforeNaming) {
    const std::string body = PatternBytes(400 * 1024, 9);
    const std::string right = Sha256Base64(body);
    const std::string wrong = Sha256Base64("another file");
    struct Case {
        const char* header;
        std::string value;
        bool named;
    };
    const Case cases[] = {
        {"Digest", "SHA-256=" + right, true},
        {"Repr-Digest", "sha-256=:" + right + ":", true},
        {"Digest", "sha-256=" + wrong, false},
        {"Repr-Digest", "sha-256=:" + wrong + ":", false},
    };
    for (const Case& c : cases) {
        testsupport::Route route = testsupport::Route::Bytes(body);
        route.headers = {{c.header, c.value}};
        server_.AddRoute("/d.bin", route);
        testsupport::TempDir folder;
        const auto run = RunGetMain({"-q", "-d", folder.Path(), server_.Url("/d.bin")});
        if (c.named) {
            EXPECT_EQ(run.code, tessaryget::kExitSuccess) << c.value << ": " << run.errors;
            EXPECT_EQ(Sha256File(folder.File("d.bin")), Sha256Hex(body));
        } else {
            EXPECT_EQ(run.code, tessaryget::kExitFailure) << c.value;
            EXPECT_NE(run.errors.find("sha256 mismatch: expected "), std::string::npos)
                << run.errors;
            EXPECT_EQ(FolderEntries(folder.Path()),
                      std::vector<std::string>{"d.bin.checksum-mismatch"});
        }
    }
}

TEST_F(MetalinkGetTest, FollowsAMetalinkAnswer) {
    const std::string body = PatternBytes(500 * 1024, 11);
    server_.AddBytes("/real.bin", body);
    const std::string metalink =
        MetalinkText(MetalinkFileText("named-by-metalink.bin", static_cast<int64_t>(body.size()),
                                      Sha256Hex(body), {server_.Url("/real.bin")}));
    testsupport::Route route = testsupport::Route::Bytes(metalink);
    route.headers = {{"Content-Type", "application/metalink4+xml"}};
    server_.AddRoute("/get.meta4", route);

    auto run =
        RunGetMain({"-q", "-d", folder_.Path(), "--follow-metalink", server_.Url("/get.meta4")});
    ASSERT_EQ(run.code, tessaryget::kExitSuccess) << run.errors;
    EXPECT_EQ(run.output, folder_.File("named-by-metalink.bin") + "\n");
    EXPECT_EQ(Sha256File(folder_.File("named-by-metalink.bin")), Sha256Hex(body));

    // Without the option the Metalink is the file.
    testsupport::TempDir plain;
    run = RunGetMain({"-q", "-d", plain.Path(), server_.Url("/get.meta4")});
    ASSERT_EQ(run.code, tessaryget::kExitSuccess) << run.errors;
    EXPECT_EQ(Sha256File(plain.File("get.meta4")), Sha256Hex(metalink));
}

TEST_F(MetalinkGetTest, RefusedMetalinkAnswersSaveNothing) {
    struct Case {
        const char* what;
        std::string body;
        const char* error;
    };
    const Case cases[] = {
        {"larger than the bound",
         MetalinkText("<!--" + std::string(downloader::kMetalinkSizeLimit, ' ') + "-->"),
         "larger than 1 MiB"},
        {"entities",
         "<!DOCTYPE m [<!ENTITY x \"y\">]><metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">"
         "<file name=\"f\"><url>http://h.example/f</url></file></metalink>",
         "document type declaration"},
        {"dot file", MetalinkText("<file name=\".profile\"><url>http://h.example/f</url></file>"),
         "starts with a dot"},
    };
    for (const Case& c : cases) {
        testsupport::Route route = testsupport::Route::Bytes(c.body);
        route.headers = {{"Content-Type", "application/metalink4+xml; charset=utf-8"}};
        server_.AddRoute("/bad.meta4", route);
        testsupport::TempDir folder;
        const auto run =
            RunGetMain({"-q", "-d", folder.Path(), "--follow-metalink", server_.Url("/bad.meta4")});
        EXPECT_EQ(run.code, tessaryget::kExitFailure) << c.what;
        EXPECT_NE(run.errors.find(c.error), std::string::npos) << c.what << ": " << run.errors;
        EXPECT_TRUE(FolderEntries(folder.Path()).empty()) << c.what;
    }
}

}  // namespace
