/*
 * Turns a result code into a short phrase for people. A code in the HTTP range is changed back
 * into its status number; the others are looked up in one switch, whose default prints the bare
 * number. The function keeps no state, so calls need no order and no lock.
 */
#include "common/ResultCodes.h"

namespace common::code {

std::wstring Describe(int32_t code) {
    // HttpStatus counts downwards, so the bounds look reversed: status 100 is -12100 and status
    // 1000 is -13000. Code -12503 lies between them and gives -12000 + 12503 = 503. Codes -12001
    // to -12099 and -13000 miss the range and end in the default.
    if (code <= HttpStatus(100) && code > HttpStatus(1000))
        return L"server answered HTTP " + std::to_wstring(kLibraryException - code);
    // No named code lies inside the HTTP range, so the test above hides no case. A new constant
    // needs its own case here, or it is reported as a bare failure number, even when it is
    // positive.
    switch (code) {
        case kSuccess:
            return {};
        case kFileStop:
            return L"stopped on request";
        case kSizeUnknown:
            return L"the server did not give the file's size";
        case kExit:
            return L"worker told to exit";
        case kNotComplete:
            return L"segment data still missing";
        case kResumed:
            return L"resumed an earlier download";
        case kConnectionReplaced:
            return L"a slow connection was closed to be opened again";
        case kUnexpected:
            return L"unexpected internal failure";
        case kBadContentRange:
            return L"the server answered with a range other than the one asked for";
        case kSplitFailed:
            return L"cannot split the download into segments";
        case kNetworkError:
            return L"network failure";
        case kInvalidInfo:
            return L"incomplete download plan";
        case kReadFailed:
            return L"cannot read the download's part file";
        case kWriteFailed:
            return L"cannot write the file";
        case kFileNotFound:
            return L"a download file is missing";
        case kOutputTooLarge:
            return L"more bytes arrived than the segment holds";
        // MakePlan returns this code whenever it gets no target lock, be it held elsewhere or its
        // file unusable, hence the two explanations.
        case kFileLocked:
            return L"the download files are in use (another download of the same file "
                   L"running?) or cannot be created";
        case kNoDirectory:
            return L"destination folder missing";
        case kHostNotFound:
            return L"cannot reach the server";
        case kLoginFailed:
            return L"login refused by the server";
        case kTooManyConnections:
            return L"the server refuses more connections from this client";
        case kCertificateRejected:
            return L"server certificate refused";
        case kRemoteChanged:
            return L"the file on the server has changed since the download began";
        case kTimedOut:
            return L"no data in time";
        // Narrower than kHostNotFound, which also stands for failed sends and receives: here the
        // resolver denied the name.
        case kHostUnknown:
            return L"cannot find the host";
        case kSchemeNotFound:
            return L"address without a usable scheme";
        case kNoKindForScheme:
            return L"unsupported address scheme";
        case kNoSegments:
            return L"the download has no segments";
        case kConnectFailed:
            return L"connection to the server failed or broke";
        case kHttpConnectFailed:
            return L"failed to connect to the server";
        case kTooManyRetries:
            return L"gave up after too many failed attempts";
        case kFtpFileNotFound:
            return L"file not found on the FTP server";
        case kLoginImplFailed:
            return L"cannot connect or log in to the server";
        case kTooManyRepeats:
            return L"too many redirects";
        case kBadHeaderVersion:
            return L"the segment header file has an unknown version";
        case kCreateFilesFailed:
            return L"cannot create the download files";
        case kLibraryException:
            return L"network library failure";
        default:
            return L"failure " + std::to_wstring(code);
    }
}

}  // namespace common::code
