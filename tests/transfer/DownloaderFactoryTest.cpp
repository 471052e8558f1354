/*
 * Checks which kind of worker CreateDownloader returns for an address, then runs workers made that
 * way against a local HTTP server. The scheme table looks at the worker through dynamic_cast, so
 * it pins the class and not just a non-null result. The last test splits one file over three HTTP
 * workers that share a single writer. It needs a fixed order: plan, attach, start, wait for three
 * completions, then finish the writer before reading the file.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/Text.h"
#include "downloader/transfer/DownloaderFactory.h"
#include "downloader/transfer/FtpDownloader.h"
#include "downloader/transfer/HttpDownloader.h"
#include "downloader/transfer/HttpsDownloader.h"
#include "downloader/writer/FileWriter.h"
#include "platform/Event.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TestHttpServer.h"
#include "tests/transfer/SegmentFixture.h"

namespace downloader {
namespace {

enum class Kind { kNone, kHttp, kHttps, kFtp };

struct FactoryCase {
    const char* name;
    const wchar_t* address;
    Kind kind;
};

class DownloaderFactoryTest : public ::testing::TestWithParam<FactoryCase> {};

TEST_P(DownloaderFactoryTest, PicksTheWorkerByTheScheme) {
    const FactoryCase& c = GetParam();
    const std::shared_ptr<CDownloader> worker =
        CDownloaderFactory::Instance()->CreateDownloader(c.address);
    // A dynamic_cast of a null pointer gives null, so the rows that expect no worker go through
    // the same checks.
    EXPECT_EQ(dynamic_cast<CHttpsDownloader*>(worker.get()) != nullptr, c.kind == Kind::kHttps);
    // An HTTPS worker must also be an HTTP worker, so this holds for both kinds; the cast to
    // CHttpsDownloader tells them apart.
    EXPECT_EQ(dynamic_cast<CHttpDownloader*>(worker.get()) != nullptr,
              c.kind == Kind::kHttp || c.kind == Kind::kHttps);
    EXPECT_EQ(dynamic_cast<CFtpDownloader*>(worker.get()) != nullptr, c.kind == Kind::kFtp);
    EXPECT_EQ(worker == nullptr, c.kind == Kind::kNone);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DownloaderFactoryTest,
    ::testing::Values(FactoryCase{"Http", L"http://host/f", Kind::kHttp},
                      FactoryCase{"Https", L"https://host/f", Kind::kHttps},
                      FactoryCase{"Ftp", L"ftp://user@host/f", Kind::kFtp},
                      FactoryCase{"File", L"file:///tmp/f", Kind::kNone},
                      FactoryCase{"Empty", L"", Kind::kNone},
                      // Schemes are case-insensitive (RFC 3986).
                      FactoryCase{"UpperCaseScheme", L"HTTP://host/f", Kind::kHttp},
                      FactoryCase{"MixedCaseFtp", L"Ftp://host/f", Kind::kFtp},
                      FactoryCase{"HttpLookalike", L"httpx://host/f", Kind::kNone}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DownloaderFactoryInstanceTest, IsOnePerProcess) {
    EXPECT_EQ(CDownloaderFactory::Instance(), CDownloaderFactory::Instance());
}

class FactoryWorkersTest : public testing::SegmentFixture {};

TEST_F(FactoryWorkersTest, ThreeHttpWorkersFetchTheExactFile) {
    // 250001 is 3 * 83333 + 2, so the three segments cannot all have the same length.
    const std::string body = testsupport::PatternBytes(250001, 3);
    testsupport::TestHttpServer server;
    server.AddBytes("/setup.exe", body);
    Plan(static_cast<int64_t>(body.size()), 3);
    // Outlives the writer: its thread may still be inside Set when Wait returns.
    platform::Event done(platform::Event::Reset::kManual);
    auto writer = std::make_shared<CFileWriter>(common::FromUtf8(DataPath()), body.size());
    const std::wstring address = common::FromUtf8(server.Url("/setup.exe"));

    // Declared last and so destroyed first: the vector lets go of its workers before the writer,
    // the event and the server, also when an ASSERT returns early.
    std::vector<std::shared_ptr<CDownloader>> workers;
    for (int32_t index = 0; index < 3; ++index) {
        workers.push_back(CDownloaderFactory::Instance()->CreateDownloader(address));
        ASSERT_NE(workers.back(), nullptr);
        workers.back()->Attach(writer);
        const CInfo info = InfoFor(index, address);
        workers.back()->Start(&info);
    }
    ASSERT_TRUE(listener_.WaitFor("complete", 3));
    // Finish waits for all three completions, because a segment still being fetched would have
    // bytes left to write.
    writer->Finish(&done);
    ASSERT_TRUE(done.Wait(20000));
    EXPECT_EQ(testsupport::ReadFile(DataPath()), body);
    for (int32_t index = 0; index < 3; ++index) EXPECT_TRUE(Segment(index)->IsComplete());
    // One request per worker: a retry would raise this count even if the file came out right.
    EXPECT_EQ(server.RequestsFor("/setup.exe").size(), 3u);
}

}  // namespace
}  // namespace downloader
