/*
 * Checks how part files left beside a target are found, judged and laid out again for a number of
 * connections. PutPart writes real part files into a temporary folder, while Piece makes parts
 * without a file for the contiguity table. The relayout tests pass what FindPartFiles returns to
 * RelayoutParts, then compare both the returned parts and the files on disk. Names turns a list
 * into a set of file names, so the order in which parts are found does not matter.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "common/Text.h"
#include "downloader/layout/PartFinder.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"

using common::FromUtf8;
using common::ToUtf8;
using downloader::CFilePart;
using downloader::FindPartFiles;
using downloader::MakeFreePartName;
using downloader::PartList;
using downloader::PartsAreContiguous;
using downloader::RelayoutParts;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Writes a part file with its header followed by `data`.
std::shared_ptr<CFilePart> PutPart(const std::string& path, int64_t total, int64_t offset,
                                   int64_t length, int64_t taskId, const std::string& data = "") {
    // WriteHeader keeps this data behind the 77-byte header, which is why the tests read it back
    // with substr(77).
    WriteFile(path, data);
    auto part = std::make_shared<CFilePart>(-1, FromUtf8(path), false);
    part->SetTotalSize(total);
    part->SetOffset(offset);
    part->SetLength(length);
    part->SetTaskId(taskId);
    part->WriteHeader();
    return part;
}

// A part with an empty path and no header on disk: total, offset and length are enough to judge
// contiguity.
std::shared_ptr<CFilePart> Piece(int64_t total, int64_t offset, int64_t length) {
    auto part = std::make_shared<CFilePart>(-1, L"", false);
    part->SetTotalSize(total);
    part->SetOffset(offset);
    part->SetLength(length);
    return part;
}

// Equal names collapse into one entry, so a set as large as the list also proves the names
// distinct.
std::set<std::string> Names(const PartList& parts) {
    std::set<std::string> names;
    for (const auto& part : parts) {
        names.insert(std::filesystem::path(ToUtf8(part->GetPath())).filename().string());
    }
    return names;
}

}  // namespace

TEST(PartFinderTest, FindsThePartsOfItsTaskOnly) {
    TempDir folder;
    const std::string target = folder.Path() + "setup.exe";
    // Two halves of a 10-byte file, bytes 0 to 4 and 5 to 9, which together pass the contiguity
    // check below.
    PutPart(target + ".vlpart0_0", 10, 0, 5, 0);
    PutPart(target + ".vlpart1_0", 10, 5, 5, 0);
    PutPart(target + ".vlpart0_1", 10, 0, 10, 1);                  // another task
    // This name would match if the dot in "setup.exe" were taken as a pattern for any character.
    PutPart(folder.Path() + "setupXexe.vlpart2_0", 10, 0, 10, 0);  // another name
    WriteFile(target + ".vlpart2_0", "not a header");              // unreadable: ignored, kept

    const PartList parts = FindPartFiles(FromUtf8(target), 0);
    EXPECT_EQ(Names(parts), (std::set<std::string>{"setup.exe.vlpart0_0", "setup.exe.vlpart1_0"}));
    EXPECT_TRUE(PartsAreContiguous(parts));
    EXPECT_TRUE(std::filesystem::exists(target + ".vlpart2_0"));

    // The same folder and target asked for another task give that task's part alone, and a task
    // without parts gives an empty list.
    EXPECT_EQ(Names(FindPartFiles(FromUtf8(target), 1)),
              (std::set<std::string>{"setup.exe.vlpart0_1"}));
    EXPECT_TRUE(FindPartFiles(FromUtf8(target), 2).empty());
}

TEST(PartFinderTest, NamesWithPatternCharactersFindTheirOwnParts) {
    TempDir folder;
    // These names hold characters that are special in regular expressions and file patterns. The
    // parts of earlier rounds stay in the folder, so each search must also leave those out.
    for (const std::string name : {"a+b$c{1}^(x)[y].exe", "a.b", "\\E*?|"}) {
        const std::string target = folder.Path() + name;
        PutPart(target + ".vlpart0_3", 4, 0, 4, 3);
        EXPECT_EQ(Names(FindPartFiles(FromUtf8(target), 3)),
                  (std::set<std::string>{name + ".vlpart0_3"}))
            << name;
    }
    // "." in a name is a dot, not any character.
    EXPECT_TRUE(FindPartFiles(FromUtf8(folder.Path() + "aXb"), 3).empty());
}

TEST(PartFinderTest, ContiguityTable) {
    // Parts must follow each other without gap or overlap and their lengths must add up to the
    // total. In the gap row the first ends at 4 and the next begins at 5; in the overlap row it
    // ends at 6; in the short row 5 + 5 gives 10 of 12. The last row shows that the first offset
    // itself is not checked, and an empty list is not contiguous.
    const struct {
        const char* name;
        PartList parts;
        bool contiguous;
    } cases[] = {
        {"empty", {}, false},
        {"two halves, any order", {Piece(10, 5, 5), Piece(10, 0, 5)}, true},
        {"gap at 4", {Piece(10, 0, 4), Piece(10, 5, 5)}, false},
        {"overlap", {Piece(10, 0, 6), Piece(10, 5, 5)}, false},
        {"short of the total", {Piece(12, 0, 5), Piece(12, 5, 5)}, false},
        {"first offset not 0", {Piece(5, 5, 5)}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(PartsAreContiguous(c.parts), c.contiguous) << c.name;
}

TEST(PartFinderTest, RelayoutKeepsMatchingPartsAndCreatesTheRest) {
    TempDir folder;
    const std::string target = folder.Path() + "f.bin";
    // An earlier run with three connections left the second and third parts of
    // a 12-byte file; the part at offset 4 holds two bytes already.
    PutPart(target + ".vlpart1_0", 12, 4, 4, 0, "ab");
    // With this part, bytes 4 to 11 are covered and bytes 0 to 3 are not, so the found parts are
    // not contiguous.
    PutPart(target + ".vlpart2_0", 12, 8, 4, 0);
    const PartList found = FindPartFiles(FromUtf8(target), 0);
    ASSERT_FALSE(PartsAreContiguous(found));

    // 12 bytes over 3 connections make 4-byte pieces at 0, 4 and 8. The last two match the parts
    // found, so only the first needs a new file.
    const PartList parts = RelayoutParts(found, FromUtf8(target), 0, 3);

    ASSERT_EQ(parts.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // The result comes back in offset order, with reused and new parts mixed.
        EXPECT_EQ(parts[i]->GetOffset(), static_cast<int64_t>(4 * i));
        EXPECT_EQ(parts[i]->GetLength(), 4);
        EXPECT_EQ(parts[i]->GetTotalSize(), 12);
    }
    EXPECT_EQ(Names(parts),
              (std::set<std::string>{"f.bin.vlpart0_0", "f.bin.vlpart1_0", "f.bin.vlpart2_0"}));
    // The new part's file is its header alone: 77 characters with the total 12, offset 0, length 4
    // and task 0 padded with zeros, and no data.
    EXPECT_EQ(ReadFile(ToUtf8(parts[0]->GetPath())),
              "ffsst0000000000000000012os0000000000000000000clt0000000000000000004tid0000ffe");
    EXPECT_EQ(ReadFile(ToUtf8(parts[1]->GetPath())).substr(77), "ab");  // reused, data kept
    // Searching again reads the headers from disk, which proves that the files, not just the
    // returned list, now cover all 12 bytes.
    EXPECT_TRUE(PartsAreContiguous(FindPartFiles(FromUtf8(target), 0)));
}

TEST(PartFinderTest, RelayoutForANewConnectionCountKeepsNamesDistinct) {
    TempDir folder;
    const std::string target = folder.Path() + "g.bin";
    // Two of four 3-byte parts of a 12-byte file, under the names the old
    // layout gave them; the new run asks for two connections.
    PutPart(target + ".vlpart0_5", 12, 0, 3, 5, "x");
    PutPart(target + ".vlpart1_5", 12, 6, 3, 5, "yy");
    const PartList found = FindPartFiles(FromUtf8(target), 5);
    ASSERT_EQ(found.size(), 2u);

    // Two connections make 6-byte pieces at 0 and 6. The old parts begin at the same offsets, but
    // their length of 3 does not match, so neither is reused.
    const PartList parts = RelayoutParts(found, FromUtf8(target), 5, 2);

    // Neither old part covers a 6-byte piece: both stay on disk, untouched,
    // and two new parts take free names beside them.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]->GetOffset(), 0);
    EXPECT_EQ(parts[1]->GetOffset(), 6);
    std::set<std::string> names = Names(parts);
    EXPECT_EQ(names.size(), 2u);
    for (const auto& part : parts) {
        EXPECT_EQ(part->GetLength(), 6);
        // Only the header: no bytes of the old parts were carried over.
        EXPECT_EQ(ReadFile(ToUtf8(part->GetPath())).size(), 77u);
    }
    // The old files still hold these names, so a new part under either of them would overwrite
    // received data.
    EXPECT_EQ(names.count("g.bin.vlpart0_5") + names.count("g.bin.vlpart1_5"), 0u);
    EXPECT_EQ(ReadFile(target + ".vlpart0_5").substr(77), "x");
    EXPECT_EQ(ReadFile(target + ".vlpart1_5").substr(77), "yy");
    for (const std::string& name : names) {
        EXPECT_EQ(name.find('-'), std::string::npos) << name;  // no parked name remains
    }

    // No connections means no pieces: the result is empty rather than a division by zero.
    EXPECT_TRUE(RelayoutParts(found, FromUtf8(target), 5, 0).empty());
}

TEST(PartFinderTest, FreePartNameSkipsTakenNames) {
    TempDir folder;
    const std::string wanted = folder.Path() + "h.vlpart0_0";
    // Nothing exists under the wanted name yet, so it is returned unchanged.
    EXPECT_EQ(MakeFreePartName(FromUtf8(wanted), L"0", 4), FromUtf8(wanted));

    PutPart(wanted, 10, 0, 10, 7);  // a readable part of any task
    // A readable part holds the name, so the suffix from the second argument is tried first, and
    // it is free.
    EXPECT_EQ(MakeFreePartName(FromUtf8(wanted), L"0", 4), FromUtf8(wanted + "-0"));
    // Now "-0" is taken as well, and so is the number 4 passed as the last argument; the answer
    // moves on to "-5".
    WriteFile(wanted + "-0", "");
    WriteFile(wanted + "-4", "");
    EXPECT_EQ(MakeFreePartName(FromUtf8(wanted), L"0", 4), FromUtf8(wanted + "-5"));

    WriteFile(wanted, "junk");  // unreadable: the index suffix is not tried
    // Freeing "-0" shows that it is passed over rather than found taken: the answer is still "-5".
    std::filesystem::remove(wanted + "-0");
    EXPECT_EQ(MakeFreePartName(FromUtf8(wanted), L"0", 4), FromUtf8(wanted + "-5"));
}
