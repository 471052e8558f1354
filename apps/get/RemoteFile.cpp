/*
 * Queries a server through the engine's probe objects, in two ways. ProbeRemoteFile wants just the
 * head of the answer and copies its fields into a plain struct; FetchMetalinkText takes over the
 * open answer and reads its body up to a limit. Both return none on failure and leave reporting to
 * the caller.
 */
#include "apps/get/RemoteFile.h"

#include "common/Text.h"
#include "downloader/layout/FileManager.h"
#include "downloader/model/Config.h"
#include "downloader/protocol/HttpOpenAnswer.h"
#include "downloader/protocol/Metalink.h"
#include "downloader/protocol/ServerFileFactory.h"

namespace tessaryget {

std::optional<RemoteFile> ProbeRemoteFile(const std::string& url,
                                          const std::map<std::wstring, std::wstring>& headers,
                                          const std::shared_ptr<downloader::CConfig>& config) {
    const auto probe = downloader::CServerFileFactory::Instance()->CreateServerFile(
        common::FromUtf8(url), headers, config);
    if (!probe) return std::nullopt;
    // Only the answer's head is wanted: not the whole file from its first byte.
    probe->ExpectResume();
    if (probe->Probe() != 0) return std::nullopt;
    // A configured name takes the place of the server's, and the same flag tells the sanitiser
    // which of the two it is given.
    const bool literal = config->GetUseFileName();
    RemoteFile remote;
    remote.name = downloader::SanitiseFileName(
        common::ToUtf8(literal ? config->GetFileName() : probe->GetFileName()), literal);
    remote.size = probe->GetFileSize();
    remote.rangeSupported = probe->IsRangeSupported();
    remote.etag = common::ToUtf8(probe->GetETag());
    remote.lastModified = common::ToUtf8(probe->GetLastModified());
    remote.url = common::ToUtf8(probe->GetUrl());
    remote.contentType = probe->GetContentType();
    remote.links = probe->GetLinks();
    return remote;
}

std::optional<std::string> FetchMetalinkText(const std::string& url,
                                             const std::map<std::wstring, std::wstring>& headers,
                                             const downloader::CConfig& config) {
    // A probe that asks for the whole file from its first byte, as the
    // engine's does when its first worker takes the probe's answer on.
    const auto whole = std::make_shared<downloader::CConfig>(config);
    // Set on the copy, so the caller's config keeps its own value.
    whole->SetReuseConnections(true);
    const auto probe = downloader::CServerFileFactory::Instance()->CreateServerFile(
        common::FromUtf8(url), headers, whole);
    if (!probe || probe->Probe() != 0) return std::nullopt;
    // The probe may have no answer to hand over, or one without a body; both end in none before
    // anything is read.
    const std::shared_ptr<downloader::CHttpOpenAnswer> answer = probe->PassOnConnection(true);
    if (!answer || !answer->body) return std::nullopt;
    // The one byte beyond the limit lets the reader tell a body of exactly the limit from a larger
    // one without loading the rest.
    std::string text(downloader::kMetalinkSizeLimit + 1, '\0');
    answer->body->read(text.data(), static_cast<std::streamsize>(text.size()));
    // A body shorter than the buffer ends the read early. gcount says how many bytes arrived, and
    // the zero padding behind them is cut: a 10-byte body gives a 10-byte text.
    text.resize(static_cast<size_t>(answer->body->gcount()));
    return text;
}

}  // namespace tessaryget
