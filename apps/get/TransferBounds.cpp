#include "apps/get/TransferBounds.h"

#include <algorithm>

#include "apps/get/GetOptions.h"
#include "common/SizeText.h"
#include "common/Text.h"
#include "downloader/protocol/ServerFileFactory.h"

namespace tessaryget {
namespace {

std::string DurationText(int64_t ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

int64_t AnnouncedSize(const std::string& url, const std::map<std::wstring, std::wstring>& headers,
                      const std::shared_ptr<downloader::CConfig>& config) {
    const auto probe = downloader::CServerFileFactory::Instance()->CreateServerFile(
        common::FromUtf8(url), headers, config);
    if (!probe || probe->Probe() < 0) return -1;
    return probe->GetFileSize();
}

CTransferBounds::CTransferBounds(const GetOptions& options, Clock::time_point start)
    : deadline_(options.maxTimeMs > 0 ? start + std::chrono::milliseconds(options.maxTimeMs)
                                      : Clock::time_point::max()),
      maxTimeMs_(options.maxTimeMs),
      speedTime_(options.speedTimeMs),
      maxFileSize_(options.maxFileSize),
      windowStart_(start) {
    if (options.speedLimitKiB) speedLimitBytes_ = *options.speedLimitKiB * 1024;
}

std::string CTransferBounds::OutOfTime() const {
    return "took longer than --max-time " + DurationText(maxTimeMs_);
}

std::string CTransferBounds::Breach(Clock::time_point now, int64_t received, int64_t total) {
    if (maxFileSize_ && std::max(received, total) > *maxFileSize_) {
        return "the file is larger than --max-filesize " + std::to_string(*maxFileSize_) +
               " bytes" + (total > 0 ? " (" + std::to_string(total) + " bytes)" : "");
    }
    if (now >= deadline_) return OutOfTime();
    if (!speedLimitBytes_) return {};
    if (windowBytes_ < 0) {
        windowStart_ = now;
        windowBytes_ = received;
        return {};
    }
    const auto elapsed = now - windowStart_;
    if (elapsed < speedTime_) return {};
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double rate = static_cast<double>(received - windowBytes_) / seconds;
    if (rate < *speedLimitBytes_) {
        return "slower than --speed-limit " + common::ByteSizeText(*speedLimitBytes_) + "/s for " +
               DurationText(speedTime_.count()) + " (" + common::ByteSizeText(rate) + "/s)";
    }
    windowStart_ = now;
    windowBytes_ = received;
    return {};
}

}  // namespace tessaryget
