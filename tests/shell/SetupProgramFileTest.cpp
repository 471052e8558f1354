/*
 * Checks that a setup file opened through SetupProgramFile and mapped into memory gives
 * SetupSignature exactly the bytes on disk. The untouched file must pass, and the same file with
 * one bit changed must fail against the old signature.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell/SetupProgramFile.h"
#include "shell/SetupSignature.h"
#include "tests/shell/ShellTestSupport.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"

namespace {

using tessary::SetupProgramFile;

// The check reads the open file through a mapping: every byte counts, the
// first and the last as much as any, and an empty file is checked too.
TEST(SetupProgramFileTest, TheMappedFileIsCheckedByteForByte) {
    const shelltest::SigningKey signer;
    const tessary::SetupSignature check(signer.PublicKey());
    testsupport::TempDir folder;
    const std::string path = folder.File("setup.bin");
    // The 17 extra bytes leave the last memory page partly filled. The empty file is a case of its
    // own, since mmap() refuses a length of zero.
    for (const std::string& signed_ :
         {testsupport::PatternBytes(3 * 1024 * 1024 + 17), std::string()}) {
        const std::string signature = signer.Sign(signed_);
        testsupport::WriteFile(path, signed_);
        {
            const SetupProgramFile program(path);
            ASSERT_EQ(program.Problem(), "");
            const tessary::MappedFile bytes = program.Map();
            ASSERT_TRUE(bytes.IsMapped());
            EXPECT_EQ(bytes.Bytes().size(), signed_.size());
            EXPECT_EQ(check.CheckBytes(bytes.Bytes(), signature), "") << signed_.size();
        }
        for (const size_t at : {size_t{0}, signed_.size() / 2, signed_.size() - 1}) {
            // For the empty file, size() - 1 wraps round to the largest size_t; leaving here keeps
            // it from being used as an index.
            if (signed_.empty()) break;
            std::string changed = signed_;
            changed[at] = static_cast<char>(changed[at] ^ 0x01);
            testsupport::WriteFile(path, changed);
            const SetupProgramFile program(path);
            const tessary::MappedFile bytes = program.Map();
            ASSERT_TRUE(bytes.IsMapped());
            EXPECT_EQ(check.CheckBytes(bytes.Bytes(), signature), "signature does not match")
                << "byte " << at;
        }
    }
}

}  // namespace
