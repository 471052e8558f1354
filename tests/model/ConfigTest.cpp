/*
 * Pins what a new CConfig holds, the file name that setting a size brings along, the sharing of
 * its two sections, and which HTTP methods are honoured.
 */
#include <gtest/gtest.h>

#include "downloader/model/Config.h"

using downloader::CConfig;

TEST(ConfigTest, Defaults) {
    const CConfig config;
    EXPECT_EQ(config.GetRetryCount(), 0);
    EXPECT_EQ(config.GetRetryInterval(), 0);
    EXPECT_EQ(config.GetReserved1(), 10000);
    EXPECT_EQ(config.GetConnectTimeout(), 10000);
    EXPECT_EQ(config.GetReserved2(), 1);
    EXPECT_EQ(config.GetConnectionCount(), 1);
    EXPECT_EQ(config.GetBufferSize(), 8192);
    EXPECT_EQ(config.GetRenameIfExists(), 1);
    EXPECT_EQ(config.GetProxyPort(), 0);
    EXPECT_EQ(config.GetFileSize(), 0);
    EXPECT_FALSE(config.GetUseFileName());
    EXPECT_FALSE(config.GetSpeedLimitEnabled());
    EXPECT_DOUBLE_EQ(config.GetSpeedLimit(), 400.0);
    EXPECT_EQ(config.GetMinReadSize(), 1);
    // The file name must start empty too: SetFileSize fills it in only when no name was given.
    for (const auto& text :
         {config.GetReferrer(), config.GetUserAgent(), config.GetFtpUser(), config.GetFtpPassword(),
          config.GetProxyHost(), config.GetFileName()}) {
        EXPECT_TRUE(text.empty());
    }
    // Both sections exist from construction on. These are assertions because the lines below
    // dereference them.
    ASSERT_TRUE(config.GetDownloaderSection());
    ASSERT_TRUE(config.GetServerFileSection());
    EXPECT_TRUE(config.GetServerFileSection()->GetMethod().empty());
    EXPECT_TRUE(config.GetDownloaderSection()->GetBody().empty());
}

TEST(ConfigTest, FileSizeNamesAnUnnamedFile) {
    CConfig unnamed;
    // Setting a size also gives a nameless file a default name.
    unnamed.SetFileSize(1000);
    EXPECT_EQ(unnamed.GetFileName(), L"UnknownFileName.html");
    EXPECT_EQ(unnamed.GetFileSize(), 1000);

    CConfig named;
    // The name is set before the size, so SetFileSize finds it and leaves it alone.
    named.SetFileName(L"setup.exe");
    named.SetFileSize(1000);
    EXPECT_EQ(named.GetFileName(), L"setup.exe");
}

TEST(ConfigTest, SectionsAreSharedAndOnlyExactMethodsCount) {
    CConfig config;
    // The getter hands out the config's own section, not a copy, so a change made through one call
    // shows in the next.
    config.GetServerFileSection()->SetMethod(L"POST");
    EXPECT_EQ(config.GetServerFileSection()->GetMethod(), L"POST");
    EXPECT_TRUE(downloader::IsHonouredMethod(L"HEAD"));
    EXPECT_TRUE(downloader::IsHonouredMethod(L"POST"));
    EXPECT_FALSE(downloader::IsHonouredMethod(L"PUT"));
    // The match is exact and minds case: a lower-case "get" is refused like an unsupported method.
    EXPECT_FALSE(downloader::IsHonouredMethod(L"get"));
}
