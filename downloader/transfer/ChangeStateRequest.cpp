/*
 * Carries one request to a worker thread, with its last owner's release serving as the
 * acknowledgement to whoever waits on the reply event.
 */
#include "downloader/transfer/ChangeStateRequest.h"

#include <utility>

namespace downloader {

CChangeStateRequest::CChangeStateRequest(int32_t type, std::shared_ptr<CInfo> info)
    : type_(type), info_(std::move(info)) {}

CChangeStateRequest::~CChangeStateRequest() {
    // A start, stop or abort may carry no event, so null is normal here.
    if (replyEvent_) replyEvent_->Set();
}

void CChangeStateRequest::SetReplyEvent(std::shared_ptr<platform::Event> replyEvent) {
    replyEvent_ = std::move(replyEvent);
}

std::shared_ptr<CInfo> CChangeStateRequest::GetInfo() { return info_; }
std::shared_ptr<CInfo> CChangeStateRequest::GetInfo() const { return info_; }

int32_t CChangeStateRequest::GetType() { return type_; }
int32_t CChangeStateRequest::GetType() const { return type_; }

}  // namespace downloader
