/*
 * Builds the chain that log messages take: the root logger hands them to a formatting channel,
 * which lays out the line and passes it to a rotating file. SetUpLog comes first, because opening
 * and closing act on whatever channel the root logger holds. Exceptions derived from
 * std::exception stop here, so a failing log does not end the installer.
 */
#include "shell/DiagnosticLog.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/PatternFormatter.h>

#include <exception>

#include "common/Settings.h"
#include "common/Text.h"

namespace tessary {
namespace {

/// The level a setting asks for, when it shows more than warnings and
/// errors; anything else keeps "warning".
std::string LogLevel(const std::string& setting) {
    for (const char* more : {"notice", "information", "debug", "trace"}) {
        if (setting == more) return setting;
    }
    return "warning";
}

}  // namespace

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
        // Poco channels are reference counted: the logger takes its own reference, so the chain
        // outlives the local pointers.
        root.setChannel(channel);
        root.setLevel(LogLevel(common::GetSetting("TESSARY_LOG_LEVEL")));
    } catch (const std::exception&) {
        // Without a log the installer still installs.
    }
}

bool OpenLog() {
    try {
        // Without a channel there is nothing to open, and the result is still true.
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
