/*
 * Checks what the program's log writes to Tessary.log, and at which levels. Each test sets up the
 * log for its temporary folder, opens it, writes lines and closes it before reading the file. The
 * logger is shared by the whole process, so the fixture resets it after each test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "common/Log.h"
#include "shell/DiagnosticLog.h"
#include "tests/shell/ShellTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // The file channel starts each file with a comment line of its own.
    for (std::string line; std::getline(in, line);) {
        // Dropped here so that the tests count and compare only lines they logged themselves.
        if (line.rfind("#", 0) != 0) lines.push_back(line);
    }
    return lines;
}

class DiagnosticLogTest : public ::testing::Test {
protected:
    void TearDown() override { shelltest::ResetRootLogger(); }
    testsupport::TempDir folder_;
};

TEST_F(DiagnosticLogTest, WritesWarningsAndErrorsInThePatternAndDropsDebugLines) {
    shelltest::ScopedSetting level("TESSARY_LOG_LEVEL", nullptr);
    tessary::SetUpLog(common::FromUtf8(folder_.Path()));
    ASSERT_TRUE(tessary::OpenLog());
    common::Log(common::kLogDebug, "a debug line");
    common::Log(common::kLogInfo, "an information line");
    common::Log(common::kLogWarning, "Name: /x: Reach retry limit");
    common::Log(common::kLogError, "Fail to delete because");
    tessary::CloseLog();

    const auto lines = Lines(testsupport::ReadFile(folder_.File("Tessary.log")));
    // Four lines were logged; the debug and information lines must be missing.
    ASSERT_EQ(lines.size(), 2u);
    const std::regex warning(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} \[Warning\]\[\d+\]Name: /x: Reach retry limit)");
    const std::regex error(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} \[Error\]\[\d+\]Fail to delete because)");
    EXPECT_TRUE(std::regex_match(lines[0], warning)) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], error)) << lines[1];
}

TEST_F(DiagnosticLogTest, TheLevelSettingMayOnlyRaiseWhatIsWritten) {
    // "information" and "debug" let more through. "error", which would allow less, and the unknown
    // "loud" both leave warnings in the file.
    for (const auto& [setting, written] :
         std::vector<std::pair<const char*, std::string>>{{"information", "information warning "},
                                                          {"debug", "debug information warning "},
                                                          {"error", "warning "},
                                                          {"loud", "warning "}}) {
        // Each round starts without a file, so lines from the previous setting are not counted
        // again.
        std::filesystem::remove(folder_.File("Tessary.log"));
        shelltest::ScopedSetting level("TESSARY_LOG_LEVEL", setting);
        tessary::SetUpLog(common::FromUtf8(folder_.Path()));
        ASSERT_TRUE(tessary::OpenLog());
        common::Log(common::kLogDebug, "debug");
        common::Log(common::kLogInfo, "information");
        common::Log(common::kLogWarning, "warning");
        tessary::CloseLog();
        // Collects the text after the last ']' of each line, so "[Warning][12]warning" adds
        // "warning ". The messages themselves must not contain that bracket.
        std::string seen;
        for (const auto& line : Lines(testsupport::ReadFile(folder_.File("Tessary.log"))))
            seen += line.substr(line.rfind(']') + 1) + " ";
        EXPECT_EQ(seen, written) << setting;
    }
}

TEST_F(DiagnosticLogTest, AFolderThatDoesNotExistLeavesTheProgramRunning) {
    tessary::SetUpLog(common::FromUtf8(folder_.File("missing/")));
    EXPECT_FALSE(tessary::OpenLog());
    // Logging and closing must still work after a failed open, with the line going nowhere.
    common::Log(common::kLogError, "nowhere to go");
    tessary::CloseLog();
    // The missing folder is not created as a side effect.
    EXPECT_FALSE(shelltest::Exists(folder_.File("missing")));
}

}  // namespace
