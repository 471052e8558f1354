#include <gtest/gtest.h>

#include "common/Result.h"

using common::CResult;

namespace {

CResult WithCodes(std::initializer_list<int> codes) {
    CResult result(L"R");
    for (int code : codes) result.AddItem(code, std::to_wstring(code));
    return result;
}

}  // namespace

TEST(ResultTest, EmptyRecordIsNeutral) {
    CResult unnamed;
    EXPECT_EQ(unnamed.GetCode(), 0);
    EXPECT_EQ(unnamed.GetItem()->GetMessageText(), L"");
    EXPECT_EQ(unnamed.GetItem()->GetContext(), L"");
    EXPECT_EQ(unnamed.ToString(), L"&0&\r\n");
    CResult named(L"Validate");
    EXPECT_EQ(named.ToString(), L"Validate&0&\r\n");
}

TEST(ResultTest, DecisiveEntryRule) {
    struct Case {
        std::initializer_list<int> codes;
        int decisive;
        std::wstring message;
    };
    const Case cases[] = {
        {{0, 10602, -10606, -7}, -10606, L"-10606"},
        {{0, 10602, 0}, 10602, L"10602"},
        {{0, 0}, 0, L""},
        {{10602, 10605}, 10605, L"10605"},
        {{-7, -10606}, -7, L"-7"},
    };
    for (const auto& c : cases) {
        const CResult result = WithCodes(c.codes);
        EXPECT_EQ(result.GetCode(), c.decisive);
        EXPECT_EQ(result.GetItem()->GetMessageText(), c.message);
    }
}

TEST(ResultTest, ContextPathAndText) {
    CResult validate(L"Validate");
    validate.AddItem(-10, L"Failed to get download Url from INFO");
    CResult retry(L"RetryPeep");
    retry.Append(validate);
    ASSERT_EQ(retry.GetItems().size(), 1u);
    EXPECT_EQ(retry.GetItems()[0]->GetContext(), L"RetryPeep|Validate");
    EXPECT_EQ(retry.ToString(), L"RetryPeep|Validate&-10&Failed to get download Url from INFO\r\n");
    // The source keeps its own entry untouched.
    EXPECT_EQ(validate.GetItems()[0]->GetContext(), L"Validate");
}

TEST(ResultTest, NullNameAndNullMessage) {
    CResult result(L"X");
    result.SetName(static_cast<const wchar_t*>(nullptr));
    EXPECT_EQ(result.GetName(), L"");
    result.AddItem(10605, static_cast<const wchar_t*>(nullptr));
    EXPECT_EQ(result.GetItem()->GetMessageText(), L"");
    EXPECT_EQ(result.GetCode(), 10605);
}

TEST(ResultTest, CopiesNeverShareEntries) {
    CResult named(L"DownloadImpl");
    named.AddItem(0, L"File Completed");
    const CResult copy(named);
    EXPECT_EQ(copy.GetName(), L"");
    ASSERT_EQ(copy.GetItems().size(), 1u);
    EXPECT_EQ(copy.GetItems()[0]->GetContext(), L"DownloadImpl");
    EXPECT_NE(copy.GetItems()[0], named.GetItems()[0]);

    CResult outer(L"Outer");
    outer.Assign(named);
    EXPECT_EQ(outer.GetName(), L"Outer");
    EXPECT_EQ(outer.GetItems()[0]->GetContext(), L"Outer|DownloadImpl");
    EXPECT_NE(outer.GetItems()[0], named.GetItems()[0]);
}

TEST(ResultTest, AddSharedItemKeepsTheSameEntry) {
    auto item = std::make_shared<common::CResultItem>(L"m", -7, L"");
    CResult result(L"DownloadImpl");
    result.AddItem(item);
    EXPECT_EQ(result.GetItems()[0], item);
    EXPECT_EQ(item->GetContext(), L"DownloadImpl");
}

TEST(ResultTest, MergeCopiesBothAndIsUnnamed) {
    CResult first(L"A");
    first.AddItem(10602, L"File Stop");
    CResult second(L"B");
    second.AddItem(-7, L"broken");
    const CResult merged = first.Merge(second);
    EXPECT_EQ(merged.GetName(), L"");
    ASSERT_EQ(merged.GetItems().size(), 2u);
    EXPECT_EQ(merged.GetItems()[0]->GetContext(), L"A");
    EXPECT_EQ(merged.GetItems()[1]->GetContext(), L"A|B");
    EXPECT_EQ(merged.GetCode(), -7);
    EXPECT_EQ(first.GetItems().size(), 1u);
}

TEST(ResultTest, SelfAssignAndAppendKeepEntries) {
    CResult result(L"R");
    result.AddItem(-7, L"x");
    result.Append(result);
    EXPECT_EQ(result.GetItems().size(), 2u);
    result = result;
    EXPECT_EQ(result.GetItems().size(), 2u);
}
