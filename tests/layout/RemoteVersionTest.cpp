/*
 * Checks the record of a remote file's version: its address, ETag and modification date.
 * DifferenceFrom compares a recorded version with a current one and returns empty text when they
 * agree, IfRangeValue picks the validator for a conditional range request, and the save and load
 * functions carry a version through a file on disk.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "downloader/layout/RemoteVersion.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"

using downloader::CRemoteVersion;

namespace {

TEST(RemoteVersionTest, WhatTheServerMustStillConfirm) {
    const CRemoteVersion recorded{L"http://h/f", L"\"a\"", L"Mon, 01 Jan 2024 00:00:00 GMT"};
    struct Case {
        const char* what;
        CRemoteVersion now;
        bool confirmed;
    };
    // After the first row each case changes one field of the recorded version, so a failure points
    // to the field that was not compared.
    const Case cases[] = {
        {"same", recorded, true},
        {"other address", {L"http://h/g", recorded.etag, recorded.lastModified}, false},
        {"other ETag", {recorded.address, L"\"b\"", recorded.lastModified}, false},
        {"ETag gone", {recorded.address, L"", recorded.lastModified}, false},
        {"other date", {recorded.address, recorded.etag, L"Tue, 02 Jan 2024 00:00:00 GMT"}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(recorded.DifferenceFrom(c.now).empty(), c.confirmed) << c.what;
    // A validator that was never recorded is not asked for.
    const CRemoteVersion unvalidated{L"http://h/f", L"", L""};
    // The comparison runs one way: the current version has an ETag and a date, but the recorded
    // one has neither, so the equal address is enough.
    EXPECT_TRUE(unvalidated.DifferenceFrom(recorded).empty());
}

TEST(RemoteVersionTest, IfRangeTakesAStrongETagOrADateWhenThereIsNoETag) {
    // HTTP allows only a strong ETag in If-Range, so one that starts with W/ gives an empty value,
    // with or without a date.
    EXPECT_EQ((CRemoteVersion{L"u", L"\"a\"", L"date"}.IfRangeValue()), L"\"a\"");
    // Never a date when an ETag is known: a weak one changes within the second.
    EXPECT_EQ((CRemoteVersion{L"u", L"W/\"a\"", L"date"}.IfRangeValue()), L"");
    EXPECT_EQ((CRemoteVersion{L"u", L"", L"date"}.IfRangeValue()), L"date");
    EXPECT_EQ((CRemoteVersion{L"u", L"W/\"a\"", L""}.IfRangeValue()), L"");
}

TEST(RemoteVersionTest, FileKeepsTheVersionAndNeverWritesThroughALink) {
    testsupport::TempDir folder;
    const std::string path = folder.File("f.bin.vlsegment_0_validators");
    // No file exists yet, so loading gives an empty result.
    EXPECT_FALSE(downloader::LoadRemoteVersion(path));
    // The non-ASCII letter in the address and the empty date must both survive the round trip.
    const CRemoteVersion version{L"http://h/f?a=\u00e9", L"\"x\"", L""};
    ASSERT_TRUE(downloader::SaveRemoteVersion(path, version));
    const auto loaded = downloader::LoadRemoteVersion(path);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(version.DifferenceFrom(*loaded).empty());
    EXPECT_EQ(loaded->etag, L"\"x\"");

    // A value that would forge a line is not written.
    EXPECT_FALSE(downloader::SaveRemoteVersion(path, {L"http://h/f", L"\"x\"\netag=\"y\"", L""}));

    // A link planted under the name is replaced, its target left alone.
    const std::string target = folder.File("victim");
    testsupport::WriteFile(target, "keep");
    // The saved file has to go first, because symlink fails when the name already exists.
    std::filesystem::remove(path);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    EXPECT_FALSE(downloader::LoadRemoteVersion(path));
    ASSERT_TRUE(downloader::SaveRemoteVersion(path, version));
    EXPECT_EQ(testsupport::ReadFile(target), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(path));
}

}  // namespace
