#include <gtest/gtest.h>

#include "common/Log.h"
#include "common/Text.h"

using common::FromUtf8;
using common::ToUtf8;

TEST(TextTest, RoundTripsEveryPlane) {
    const std::wstring text = L"a\u00e9\u20ac\U0001F600z";
    EXPECT_EQ(ToUtf8(text), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z");
    EXPECT_EQ(FromUtf8(ToUtf8(text)), text);
}

TEST(TextTest, UnconvertibleBecomesQuestionMark) {
    const std::wstring lone{L'a', static_cast<wchar_t>(0xD800), L'b'};
    EXPECT_EQ(ToUtf8(lone), "a?b");
    const struct {
        std::string bytes;
        std::wstring text;
    } cases[] = {
        {"a\xFF"
         "b",
         L"a?b"},                  // invalid lead byte
        {"\xC3", L"?"},            // cut sequence
        {"\xC0\xAF", L"??"},       // overlong slash
        {"\xED\xA0\x80", L"???"},  // encoded surrogate
        {"x\xE2\x82", L"x??"},     // truncated three-byte
    };
    for (const auto& c : cases) EXPECT_EQ(FromUtf8(c.bytes), c.text) << c.bytes;
}

TEST(TextTest, RedactAddressHidesUserInfo) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"ftp://user:secret@host/f.bin", "ftp://***@host/f.bin"},
        {"ftp://user@host/f.bin", "ftp://***@host/f.bin"},
        {"http://host/a@b", "http://host/a@b"},
        {"http://host/f?x=@", "http://host/f?x=@"},
        {"http://host", "http://host"},
    };
    for (const auto& c : cases) EXPECT_EQ(common::RedactAddress(c.in), c.out);
}
