// Joining real part files into their target through the merge service.
#include <Poco/DigestEngine.h>
#include <Poco/SHA2Engine.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/layout/FilePart.h"
#include "downloader/writer/FileMerger.h"
#include "downloader/writer/MappedFile.h"
#include "downloader/writer/MergeFileManager.h"
#include "downloader/writer/MergeFileQueue.h"
#include "downloader/writer/MergeRequest.h"
#include "downloader/writer/PartJoiner.h"
#include "downloader/writer/UniqueFileName.h"

namespace downloader {
namespace {

namespace fs = std::filesystem;
using RequestPtr = std::shared_ptr<CMergeRequest>;
using PartList = CMergeRequest::PartList;

// Sizes in the tests are given in this unit because the join copies in chunks of 1 MiB, so lengths
// around it reach the chunk boundaries.
constexpr int64_t kMiB = 1048576;
constexpr int64_t kTaskId = 7;

// A mismatch of digests prints two short hex strings, where comparing multi-megabyte contents
// directly would print all the bytes. The size is narrowed to unsigned, so inputs must stay below
// 4 GiB.
std::string Sha256(const std::string& bytes) {
    Poco::SHA2Engine engine;
    engine.update(bytes.data(), static_cast<unsigned>(bytes.size()));
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// A file that cannot be opened reads as an empty string, without an error. A test that expects
// empty content therefore has to check separately that the file exists.
std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The same seed gives the same bytes on each run. Random content makes a swapped, repeated or
// skipped chunk show up in the comparison, which a constant fill would hide.
std::string RandomBytes(int64_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(static_cast<size_t>(count), '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

// A fresh folder for each test and the source file whose parts it holds.
class FileMergerTest : public testing::Test {
protected:
    FileMergerTest() {
        std::random_device random;
        // The random numbers in the name keep test processes running side by side out of each
        // other's folders.
        folder_ = fs::temp_directory_path() /
                  ("tessary-merge-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(folder_);
    }
    ~FileMergerTest() override {
        std::error_code ignored;
        // The overload taking an error code does not throw on a file system error; an exception
        // leaving a destructor would end the whole test program.
        fs::remove_all(folder_, ignored);
    }

    std::wstring PathOf(const std::string& name) const {
        return common::FromUtf8((folder_ / name).string());
    }

    // Cuts source into part files of the given data lengths, each with its
    // header, and returns them in offset order.
    PartList WriteParts(const std::string& source, const std::vector<int64_t>& lengths,
                        const std::string& prefix = "setup.exe") {
        PartList parts;
        int64_t offset = 0;
        for (size_t i = 0; i < lengths.size(); ++i) {
            const std::wstring path = PathOf(prefix + "_" + std::to_string(i) + ".part");
            // The bare data goes in first and WriteHeader puts the header in front of it, so the
            // tests find the data from byte 77 on. An offset equal to the source size is valid for
            // substr and gives an empty part, but one beyond it throws, so the lengths must not
            // add up to more than the source.
            WriteBytes(common::ToUtf8(path), source.substr(offset, lengths[i]));
            auto part = std::make_shared<CFilePart>(-1, path, false);
            part->SetTotalSize(static_cast<int64_t>(source.size()));
            part->SetOffset(offset);
            part->SetLength(lengths[i]);
            part->SetTaskId(kTaskId);
            part->WriteHeader();
            parts.push_back(part);
            // Offsets are running sums: lengths 1000 and 4000 give parts at 0 and 1000. An empty
            // part shares its offset with the part after it.
            offset += lengths[i];
        }
        return parts;
    }

    // The part count always agrees with the list here. A test that needs the two to differ builds
    // its request directly.
    RequestPtr RequestFor(const PartList& parts, int32_t renameIfExists = 1) {
        return std::make_shared<CMergeRequest>(kTaskId, parts, PathOf("setup.exe"), renameIfExists,
                                               static_cast<int32_t>(parts.size()));
    }

    std::vector<std::string> FilesInFolder() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            names.push_back(entry.path().filename().string());
        }
        // Directory iteration has no defined order, so two listings can only be compared once
        // sorted.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path folder_;
};

TEST_F(FileMergerTest, JoinsPartsInOffsetOrderWhateverOrderTheyAreListed) {
    // Whole chunks, one piece of exactly 1 MiB, a chunk plus a rest, an empty
    // part, an odd size and a size just over one chunk.
    const std::vector<int64_t> lengths = {3 * kMiB, kMiB, kMiB + kMiB / 2, 0, 12345, kMiB + 1};
    int64_t total = 0;
    for (const int64_t length : lengths) total += length;
    const std::string source = RandomBytes(total, 1);
    PartList parts = WriteParts(source, lengths);
    std::reverse(parts.begin(), parts.end());
    // Reversing gives parts 5 4 3 2 1 0, and the swap turns that into 5 2 3 4 1 0, which is
    // neither ascending nor descending. Parts 3 and 4 both start at 5.5 MiB, but part 3 is empty,
    // so either order of the two gives the same bytes.
    std::swap(parts[1], parts[3]);

    CMergeFileManager manager;
    const RequestPtr request = RequestFor(parts);
    manager.Submit(request);

    ASSERT_EQ(request->Wait(), common::code::kSuccess);
    EXPECT_EQ(request->GetOutputPath(), PathOf("setup.exe"));
    EXPECT_EQ(Sha256(ReadBytes(folder_ / "setup.exe")), Sha256(source));
    // The part files are the caller's to delete.
    for (const auto& part : parts) EXPECT_TRUE(fs::exists(common::ToUtf8(part->GetPath())));
}

TEST_F(FileMergerTest, PartsHoldingOnlyTheirHeaderGiveAnEmptyOutput) {
    CMergeFileManager manager;
    const RequestPtr request = RequestFor(WriteParts("", {0, 0}));
    manager.Submit(request);

    ASSERT_EQ(request->Wait(), common::code::kSuccess);
    // Checked first because file_size throws when the file is missing.
    ASSERT_TRUE(fs::exists(folder_ / "setup.exe"));
    EXPECT_EQ(fs::file_size(folder_ / "setup.exe"), 0u);
}

TEST_F(FileMergerTest, TakenTargetIsReplacedOrKeptBesideANumberedOutput) {
    struct Case {
        int32_t renameIfExists;
        std::vector<std::string> existing;
        std::string expectedOutput;
    };
    // With 1 the output takes the first free number: one taken name leads to (1), two lead to (2).
    // With 0 the existing file is overwritten under its own name.
    const Case cases[] = {
        {1, {"setup.exe"}, "setup (1).exe"},
        {1, {"setup.exe", "setup (1).exe"}, "setup (2).exe"},
        {0, {"setup.exe"}, "setup.exe"},
    };
    const std::string source = RandomBytes(5000, 2);
    CMergeFileManager manager;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectedOutput);
        // Each case starts from an empty folder, otherwise the outputs of the case before would
        // count as taken names.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        for (const auto& name : c.existing) WriteBytes(folder_ / name, "old " + name);
        const RequestPtr request = RequestFor(WriteParts(source, {1000, 4000}), c.renameIfExists);
        manager.Submit(request);

        ASSERT_EQ(request->Wait(), common::code::kSuccess);
        EXPECT_EQ(request->GetOutputPath(), PathOf(c.expectedOutput));
        EXPECT_EQ(ReadBytes(folder_ / c.expectedOutput), source);
        for (const auto& name : c.existing) {
            // The replaced target has already been compared with the new content, so only the
            // files that had to survive are checked for their old text.
            if (name != c.expectedOutput) {
                EXPECT_EQ(ReadBytes(folder_ / name), "old " + name);
            }
        }
    }
}

TEST_F(FileMergerTest, TwoMergesOfOneTargetAtOnceGetDifferentNames) {
    const std::string first = RandomBytes(3 * kMiB, 3);
    const std::string second = RandomBytes(3 * kMiB, 4);
    // Without separate prefixes both calls would write setup.exe_0.part and setup.exe_1.part, and
    // the second would overwrite the first.
    const PartList firstParts = WriteParts(first, {kMiB, 2 * kMiB}, "first");
    const PartList secondParts = WriteParts(second, {2 * kMiB, kMiB}, "second");

    CMergeFileManager manager;
    const RequestPtr a = RequestFor(firstParts);
    const RequestPtr b = RequestFor(secondParts);
    manager.Submit(a);
    manager.Submit(b);

    ASSERT_EQ(a->Wait(), common::code::kSuccess);
    ASSERT_EQ(b->Wait(), common::code::kSuccess);
    ASSERT_NE(a->GetOutputPath(), b->GetOutputPath());
    // Which request gets the plain name is left open. The names must differ and both come from
    // this pair, and the digests then tie each output to its own source.
    const std::vector<std::wstring> outputs = {PathOf("setup.exe"), PathOf("setup (1).exe")};
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), a->GetOutputPath()), outputs.end());
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), b->GetOutputPath()), outputs.end());
    EXPECT_EQ(Sha256(ReadBytes(common::ToUtf8(a->GetOutputPath()))), Sha256(first));
    EXPECT_EQ(Sha256(ReadBytes(common::ToUtf8(b->GetOutputPath()))), Sha256(second));
}

TEST_F(FileMergerTest, FailedMergeLeavesNoOutputAndThePartsAsTheyWere) {
    enum Fault { kMissingPart, kWrongPartCount, kPartShorterThanHeader, kPartIsAFolder };
    struct Case {
        Fault fault;
        int32_t expected;
    };
    const Case cases[] = {
        {kMissingPart, common::code::kNoSegments},
        {kWrongPartCount, common::code::kFileNotFound},
        {kPartShorterThanHeader, common::code::kReadFailed},
        {kPartIsAFolder, common::code::kReadFailed},
    };
    const std::string source = RandomBytes(2 * kMiB, 5);
    // One millisecond here, against 100 and 300 in the cancel tests, where a failing part has to
    // hold the merge for a while.
    CMergeFileManager manager(std::chrono::milliseconds(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        PartList parts = WriteParts(source, {kMiB, kMiB});
        const std::string secondPart = common::ToUtf8(parts[1]->GetPath());
        int32_t partCount = 2;
        switch (c.fault) {
            case kMissingPart:
                fs::remove(secondPart);
                break;
            case kWrongPartCount:
                // Both parts are intact and listed; only the announced count is wrong.
                partCount = 3;
                break;
            case kPartShorterThanHeader:
                // Five bytes are fewer than the 77 that stand before the data in a part file.
                WriteBytes(secondPart, "ffsst");
                break;
            case kPartIsAFolder:
                fs::remove(secondPart);
                // The path still exists, but reading it as a file fails.
                fs::create_directory(secondPart);
                break;
        }
        // Taken after the fault is in place, so any difference later comes from the merge itself,
        // be it a leftover output or a lost part.
        const std::vector<std::string> before = FilesInFolder();
        const auto request =
            std::make_shared<CMergeRequest>(kTaskId, parts, PathOf("setup.exe"), 0, partCount);
        manager.Submit(request);

        EXPECT_EQ(request->Wait(), c.expected);
        EXPECT_EQ(FilesInFolder(), before);
        // No fault touches the first part, so its data can be checked in every case.
        EXPECT_EQ(ReadBytes(common::ToUtf8(parts[0]->GetPath())).substr(77),
                  source.substr(0, kMiB));
    }
}

TEST_F(FileMergerTest, CancelledRequestIsStoppedAndItsOutputRemoved) {
    const std::string source = RandomBytes(3 * kMiB, 6);
    const PartList parts = WriteParts(source, {3 * kMiB});
    const auto queue = std::make_shared<CMergeFileQueue>(CMergeFileManager::kSizeThreshold);
    {
        CFileMerger merger(queue);
        const RequestPtr request = RequestFor(parts);
        request->Stop();
        // The request never enters the queue: Merge runs on the test's own thread and meets a
        // request that was stopped beforehand.
        EXPECT_EQ(merger.Merge(request), common::code::kFileStop);
        EXPECT_FALSE(fs::exists(folder_ / "setup.exe"));
        queue->StopAll();  // lets the merger's thread end
    }
    EXPECT_EQ(ReadBytes(common::ToUtf8(parts[0]->GetPath())).substr(77), source);
}

TEST_F(FileMergerTest, JoinStopsBetweenChunks) {
    const std::string source = RandomBytes(4 * kMiB, 7);
    const PartList parts = WriteParts(source, {4 * kMiB});
    WriteBytes(folder_ / "out", "");
    int checks = 0;
    // The callback answers no twice and yes at the third call. One 1 MiB chunk is copied after
    // each no, so the join ends with 2 of 4 MiB done.
    CPartJoiner joiner({parts[0]->GetPath()}, PathOf("out"), [&checks] { return ++checks == 3; });

    EXPECT_EQ(joiner.Join(), common::code::kFileStop);
    EXPECT_EQ(checks, 3);
    // Two chunks were copied before the stop, nothing after it.
    const std::string output = ReadBytes(folder_ / "out");
    // The output already has its full length when the join stops, so its size says nothing about
    // how much was copied; the second half reads as zeros.
    ASSERT_EQ(output.size(), source.size());
    EXPECT_EQ(output.substr(0, 2 * kMiB), source.substr(0, 2 * kMiB));
    EXPECT_EQ(output.substr(2 * kMiB), std::string(2 * kMiB, '\0'));
}

TEST_F(FileMergerTest, CancelTaskStopsTheRequestBeingMerged) {
    // A part the merger keeps failing to open holds the merge for a while.
    PartList parts = WriteParts("", {0});
    fs::remove(common::ToUtf8(parts[0]->GetPath()));
    fs::create_directory(common::ToUtf8(parts[0]->GetPath()));
    const RequestPtr request = RequestFor(parts);
    const auto queue = std::make_shared<CMergeFileQueue>(CMergeFileManager::kSizeThreshold);
    {
        CFileMerger merger(queue, std::chrono::milliseconds(100));
        // Nothing has been queued yet, so there is no current request to cancel.
        EXPECT_FALSE(merger.CancelTask(kTaskId));
        queue->Add(request);
        // Once out of the queue the request is the merger's current one.
        while (!queue->GetSmallRequests().empty()) std::this_thread::yield();
        EXPECT_FALSE(merger.CancelTask(kTaskId + 1));
        EXPECT_TRUE(merger.CancelTask(kTaskId));
        EXPECT_EQ(request->Wait(), common::code::kFileStop);
        queue->StopAll();
    }
    // The merge ran on to its failure, which neither replaced the outcome nor
    // left its output behind.
    EXPECT_EQ(request->GetResult(), common::code::kFileStop);
    // Checked after the block, when the merger has been destroyed and can no longer create or
    // remove the output.
    EXPECT_FALSE(fs::exists(folder_ / "setup.exe"));
}

TEST_F(FileMergerTest, CancelTaskWakesTheWaiterOfASubmittedRequest) {
    // A part the merger keeps failing to open holds the request for a while.
    PartList parts = WriteParts("", {0});
    fs::remove(common::ToUtf8(parts[0]->GetPath()));
    fs::create_directory(common::ToUtf8(parts[0]->GetPath()));
    const RequestPtr request = RequestFor(parts);
    {
        CMergeFileManager manager(std::chrono::milliseconds(300));
        EXPECT_FALSE(manager.CancelTask(kTaskId));
        manager.Submit(request);
        // Unlike the test above, nothing waits for the merge to begin, so the manager has to find
        // the request whether it is still queued or already being merged.
        EXPECT_TRUE(manager.CancelTask(kTaskId));
        EXPECT_EQ(request->Wait(), common::code::kFileStop);
    }
    EXPECT_FALSE(fs::exists(folder_ / "setup.exe"));
}

TEST_F(FileMergerTest, SubmitAfterStopAllFinishesAtOnce) {
    CMergeFileManager manager;
    manager.StopAll();
    const RequestPtr request = RequestFor(WriteParts("abc", {3}));
    manager.Submit(request);
    // A request handed in too late must still get a result, or its waiter would block forever.
    EXPECT_EQ(request->Wait(), common::code::kFileStop);
    EXPECT_FALSE(fs::exists(folder_ / "setup.exe"));
}

TEST_F(FileMergerTest, OutputCleanUpSparesAFileThatTookTheNameMeanwhile) {
    const std::string path = (folder_ / "setup.exe").string();
    WriteBytes(path, "ours");
    // The open descriptor keeps the deleted file's inode in use, so the new file at the same path
    // cannot be given the same one and be mistaken for it.
    const COwnFile ours(::open(path.c_str(), O_RDONLY));
    fs::remove(path);
    WriteBytes(path, "another merge's");
    const COwnFile theirs(::open(path.c_str(), O_RDONLY));

    RemoveIfStill(path, IdentityOf(ours), FileIdentity{});
    EXPECT_EQ(ReadBytes(path), "another merge's");
    // The file at the path now matches the second identity given, and one match is enough for the
    // removal. In the call before, it matched neither.
    RemoveIfStill(path, IdentityOf(ours), IdentityOf(theirs));
    EXPECT_FALSE(fs::exists(path));
}

TEST(MakeUniqueFileNameTest, NumbersTakenNames) {
    // The dot in the folder name matters: for readme, a search for the last dot in the whole path
    // would find this one and put the number into the folder's name.
    const fs::path folder =
        fs::temp_directory_path() / ("tessary-names." + std::to_string(::getpid()));
    fs::create_directories(folder);
    for (const char* name : {"setup.exe", "setup (1).exe", "readme", "archive.tar.gz", ".hidden"}) {
        std::ofstream(folder / name).put('x');
    }
    const std::wstring base = common::FromUtf8(folder.string()) + L"/";
    struct Case {
        std::wstring in, out;
    };
    // The number goes before the last extension only, so archive.tar.gz becomes archive.tar
    // (1).gz. A leading dot does not start an extension, and a free name comes back unchanged.
    const Case cases[] = {
        {L"free.exe", L"free.exe"},
        {L"setup.exe", L"setup (2).exe"},
        {L"readme", L"readme (1)"},
        {L".hidden", L".hidden (1)"},
        {L"archive.tar.gz", L"archive.tar (1).gz"},
    };
    for (const Case& c : cases) EXPECT_EQ(MakeUniqueFileName(base + c.in), base + c.out);
    fs::remove_all(folder);
}

}  // namespace
}  // namespace downloader
