#include <gtest/gtest.h>

#include <sstream>

#include "platform/dialog/TerminalDialogHost.h"

namespace {

TEST(TerminalDialogHostTest, TheProgressLineShowsTheDetailsNextToThePercentage) {
    std::ostringstream out;
    platform::TerminalDialogHost host(out, false);
    host.SetPercentText("0%");
    host.SetProgressDetails("12.0 MiB / 32.0 MiB  1.50 MiB/s  left 0:13");
    host.SetPercentText("37%");
    // The same line again is not repeated; new details with the same
    // percentage are a new line.
    host.SetPercentText("37%");
    host.SetProgressDetails("13.0 MiB / 32.0 MiB  1.50 MiB/s  left 0:12");
    host.SetPercentText("37%");
    EXPECT_EQ(out.str(),
              "Progress: 0%\n"
              "Progress: 37%  12.0 MiB / 32.0 MiB  1.50 MiB/s  left 0:13\n"
              "Progress: 37%  13.0 MiB / 32.0 MiB  1.50 MiB/s  left 0:12\n");
}

}  // namespace
