#include "shell/DiagnosticLog.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/PatternFormatter.h>

#include <exception>

#include "common/Text.h"

namespace tessary {

void SetUpLog(const std::wstring& dataFolder) {
    try {
        Poco::AutoPtr<Poco::PatternFormatter> formatter(
            new Poco::PatternFormatter("%Y-%m-%d %H:%M:%S:%i [%p][%I]%t"));
        formatter->setProperty("times", "local");
        Poco::AutoPtr<Poco::FileChannel> file(
            new Poco::FileChannel(common::ToUtf8(dataFolder) + "Tessary.log"));
        file->setProperty("rotation", "daily");
        file->setProperty("purgeAge", "1 weeks");
        Poco::AutoPtr<Poco::FormattingChannel> channel(
            new Poco::FormattingChannel(formatter, file));
        Poco::Logger& root = Poco::Logger::root();
        root.setChannel(channel);
        // Information too: a successful run records its start, address,
        // size, time and the setup program's launch.
        root.setLevel("information");
    } catch (const std::exception&) {
        // Without a log the installer still installs.
    }
}

bool OpenLog() {
    try {
        if (Poco::Channel* channel = Poco::Logger::root().getChannel()) channel->open();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void CloseLog() {
    try {
        if (Poco::Channel* channel = Poco::Logger::root().getChannel()) channel->close();
    } catch (const std::exception&) {
    }
}

}  // namespace tessary
