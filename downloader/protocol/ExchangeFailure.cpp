#include "downloader/protocol/ExchangeFailure.h"

#include "common/ResultCodes.h"

namespace downloader {

CExchangeFailure HttpStatusFailure(int status) {
    const int32_t code = common::code::HttpStatus(status);
    switch (status) {
        case 429:
        case 503:
            return {code, CExchangeFailure::Action::kWaitForSlot, status};
        case 408:
        case 500:
        case 502:
        case 504:
            return {code, CExchangeFailure::Action::kRetry, status};
        default:
            return {code, CExchangeFailure::Action::kFatal, status};
    }
}

}  // namespace downloader
