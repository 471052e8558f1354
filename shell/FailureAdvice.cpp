/*
 * Turns a download's result code or a folder's problem into a message for the user. Codes without
 * a case of their own get the advice about an unreachable server.
 */
#include "shell/FailureAdvice.h"

#include "common/ResultCodes.h"

namespace tessary::advice {

std::string ForDownloadFailure(int32_t failure) {
    namespace code = common::code;
    // These codes fall as the HTTP status rises, so the range takes in status 100 and stops just
    // short of 1000.
    if (failure <= code::HttpStatus(100) && failure > code::HttpStatus(1000)) return kServerRefused;
    switch (failure) {
        case code::kReadFailed:
        case code::kWriteFailed:
        case code::kFileNotFound:
        case code::kNoDirectory:
        case code::kCreateFilesFailed:
            return kCannotSave;
        case code::kFileLocked:
            return kInUse;
        case code::kCertificateRejected:
            return kServerNotTrusted;
        default:
            return kCannotReachServer;
    }
}

std::string ForUnsafeFolder(const std::string& problem) {
    return "The installer's folder cannot be used safely: " + problem +
           ". Remove it, or set TESSARY_DATA_DIR to a folder only you can change, and run the "
           "installer again.";
}

}  // namespace tessary::advice
