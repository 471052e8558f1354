#include <gtest/gtest.h>

#include "common/SizeText.h"

namespace {

TEST(SizeTextTest, BytesAndDurationsAsPeopleReadThem) {
    for (const auto& [bytes, text] :
         std::vector<std::pair<double, std::string>>{{0, "0 B"},
                                                     {1023, "1023 B"},
                                                     {1536, "1.50 KiB"},
                                                     {12.0 * 1024 * 1024, "12.0 MiB"},
                                                     {1024.0 * 1024 * 1024, "1.00 GiB"}}) {
        EXPECT_EQ(common::ByteSizeText(bytes), text) << bytes;
    }
    for (const auto& [seconds, text] : std::vector<std::pair<int64_t, std::string>>{
             {-1, "--:--"}, {7, "0:07"}, {723, "12:03"}, {3723, "1:02:03"}}) {
        EXPECT_EQ(common::DurationText(seconds), text) << seconds;
    }
}

}  // namespace
