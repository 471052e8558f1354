#include "shell/SetupSignature.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>
#include <sodium.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/Settings.h"
#include "common/Text.h"
#include "downloader/model/Config.h"
#include "downloader/probe/HttpsClientSession.h"
#include "downloader/probe/TlsClient.h"

namespace tessary {
namespace {

// A signature is 88 base64 characters; anything much longer is not one.
constexpr std::streamsize kMaxSignatureText = 1024;
constexpr long kTimeoutSeconds = 30;
constexpr int kMaxRedirects = 10;

/// The decoded bytes, or nothing when the text is not base64 of exactly
/// `size` bytes (surrounding white space allowed).
std::optional<std::vector<unsigned char>> DecodeBase64(const std::string& text, size_t size) {
    std::vector<unsigned char> bytes(size + 1);
    size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), " \t\r\n", &length,
                          &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size() || length != size) {
        return std::nullopt;
    }
    bytes.resize(size);
    return bytes;
}

/// A session for `uri`: HTTPS checked like the download itself
/// (TESSARY_CA_FILE and TESSARY_TLS_INSECURE).
std::unique_ptr<Poco::Net::HTTPClientSession> SessionFor(const Poco::URI& uri) {
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (uri.getScheme() == "https") {
        const downloader::CConfig settings;
        session = std::make_unique<downloader::CHttpsClientSession>(
            uri.getHost(), uri.getPort(),
            downloader::CTlsClient::For(common::ToUtf8(settings.GetCaFile()),
                                        settings.GetTlsInsecure()));
    } else if (uri.getScheme() == "http") {
        session = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
    } else {
        throw std::runtime_error("unsupported scheme");
    }
    session->setTimeout(Poco::Timespan(kTimeoutSeconds, 0));
    return session;
}

/// The first bytes of the body at `address`, after at most kMaxRedirects
/// redirects; throws with the reason when there is no such body.
std::string FetchText(const std::string& address) {
    Poco::URI uri(address);
    for (int hops = 0;; ++hops) {
        const std::unique_ptr<Poco::Net::HTTPClientSession> session = SessionFor(uri);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri.getPathAndQuery(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& body = session->receiveResponse(response);
        const int status = response.getStatus();
        if (status >= 300 && status < 400 && response.has("Location")) {
            if (hops == kMaxRedirects) throw std::runtime_error("too many redirects");
            Poco::URI next(uri);
            next.resolve(response.get("Location"));
            if (uri.getScheme() == "https" && next.getScheme() != "https")
                throw std::runtime_error("redirected from https to " + next.getScheme());
            uri = next;
            continue;
        }
        if (status != Poco::Net::HTTPResponse::HTTP_OK)
            throw std::runtime_error("server answered " + std::to_string(status));
        std::string text(static_cast<size_t>(kMaxSignatureText), '\0');
        body.read(text.data(), kMaxSignatureText);
        text.resize(static_cast<size_t>(body.gcount()));
        return text;
    }
}

}  // namespace

SetupSignature::SetupSignature(std::string publicKey) : publicKey_(std::move(publicKey)) {}

SetupSignature::SetupSignature() : SetupSignature(common::GetSetting("TESSARY_SETUP_PUBLIC_KEY")) {}

std::string SetupSignature::SignatureAddress(const std::string& address) {
    Poco::URI uri(address);
    uri.setPath(uri.getPath() + ".sig");
    return uri.toString();
}

std::string SetupSignature::KeyProblem() const {
    if (publicKey_.empty()) return "no public key configured";
    if (sodium_init() < 0) return "signature library unavailable";
    if (!DecodeBase64(publicKey_, crypto_sign_PUBLICKEYBYTES)) return "malformed public key";
    return {};
}

std::string SetupSignature::CheckBytes(const std::string& bytes,
                                       const std::string& signature) const {
    if (std::string problem = KeyProblem(); !problem.empty()) return problem;
    const auto key = DecodeBase64(publicKey_, crypto_sign_PUBLICKEYBYTES);
    const auto decoded = DecodeBase64(signature, crypto_sign_BYTES);
    if (!decoded) return "malformed signature";
    if (crypto_sign_verify_detached(decoded->data(),
                                    reinterpret_cast<const unsigned char*>(bytes.data()),
                                    bytes.size(), key->data()) != 0) {
        return "signature does not match";
    }
    return {};
}

std::string SetupSignature::FetchSignature(const std::string& address) {
    try {
        std::string text = FetchText(SignatureAddress(address));
        if (!DecodeBase64(text, crypto_sign_BYTES)) throw std::runtime_error("malformed signature");
        return text;
    } catch (const Poco::Exception& e) {
        throw ServerUnreachable("signature not available: " + e.displayText());
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("signature not available: ") + e.what());
    }
}

}  // namespace tessary
