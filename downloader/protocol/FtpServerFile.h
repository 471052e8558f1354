// The probe of "ftp" addresses: logs in, asks SIZE and MDTM, tries REST and
// logs out again without transferring any data.
#pragma once

#include "downloader/protocol/ServerFile.h"

namespace downloader {

class CFtpServerFile : public CServerFile {
public:
    /// Copies the configured FTP user and password; the login actually used
    /// (see FtpCredentials) replaces them once the server has greeted.
    CFtpServerFile(const std::wstring& url, const HeaderMap& headers,
                   const std::shared_ptr<CConfig>& config);

    /// Runs QueryFile; a library exception it lets through gives -12000.
    int32_t Probe() override;

    /// Login, SIZE, MDTM, REST 1, QUIT on one control connection; MDTM's
    /// time becomes the Last-Modified date (none when the server has no
    /// MDTM). A refusal at the greeting or the login gives -10501, or -10620
    /// waiting for a free slot when the server is at its connection limit
    /// (see OpenFtpSession and GetFailure). Throws when the connection cannot
    /// be made or breaks after the login.
    virtual int32_t QueryFile(const std::wstring& url);
    /// Sets the file name to the last part of the address before its query;
    /// "Unknown" when empty.
    virtual void FileNameFromUrl(const std::wstring& url);

private:
    std::string user_;
    std::string password_;
};

}  // namespace downloader
