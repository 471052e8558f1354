/*
 * Swaps the root logger's channel for a Keeper, which holds the first error text and passes
 * nothing on to the old channel.
 */
#include "apps/get/FirstLoggedError.h"

#include <Poco/Logger.h>
#include <Poco/Message.h>

namespace tessaryget {

void CFirstLoggedError::Keeper::log(const Poco::Message& message) {
    // Poco's priorities fall as severity rises, so this drops warnings and lesser lines but lets
    // critical and fatal ones through.
    if (message.getPriority() > Poco::Message::PRIO_ERROR) return;
    const std::lock_guard<std::mutex> guard(mutex_);
    if (first_.empty()) first_ = message.getText();
}

std::string CFirstLoggedError::Keeper::First() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return first_;
}

CFirstLoggedError::CFirstLoggedError() : keeper_(new Keeper) {
    Poco::Logger& root = Poco::Logger::root();
    oldChannel_ = root.getChannel();
    root.setChannel(keeper_);
}

CFirstLoggedError::~CFirstLoggedError() {
    Poco::Logger& root = Poco::Logger::root();
    root.setChannel(oldChannel_);
}

std::string CFirstLoggedError::Text() const { return keeper_->First(); }

}  // namespace tessaryget
