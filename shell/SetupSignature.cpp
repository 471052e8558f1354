#include "shell/SetupSignature.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/URI.h>
#include <sodium.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/Settings.h"
#include "downloader/model/Config.h"
#include "downloader/protocol/HttpConnection.h"
#include "downloader/protocol/TlsClient.h"
#include "shell/FetchDeadline.h"

namespace tessary {
namespace {

// A signature is 88 base64 characters; a longer answer is not one.
constexpr std::streamsize kMaxSignatureText = 1024;
constexpr int32_t kReadTimeoutMs = 30000;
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

/// Watches a session's connection for the deadline while it lives; declared
/// after the session, so the watch ends before the session closes it.
class DeadlineWatch {
public:
    DeadlineWatch(CFetchDeadline& deadline, Poco::Net::HTTPClientSession& session)
        : deadline_(deadline) {
        deadline_.Watch(session.socket());
    }
    ~DeadlineWatch() { deadline_.Forget(); }
    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;

private:
    CFetchDeadline& deadline_;
};

/// At most kMaxSignatureText bytes of the body at `address`, after at most
/// kMaxRedirects redirects; throws with the reason when there is no such body.
std::string FetchText(const std::string& address, CFetchDeadline& deadline) {
    // The engine's session: HTTPS checked like the download itself
    // (TESSARY_CA_FILE and TESSARY_TLS_INSECURE), a time-out for the connect
    // and for every read, and few interim answers.
    downloader::CConfig config;
    config.SetConnectTimeout(kReadTimeoutMs);
    Poco::URI uri(address);
    for (int hops = 0;; ++hops) {
        if (uri.getScheme() != "http" && uri.getScheme() != "https")
            throw std::runtime_error("unsupported scheme");
        const std::unique_ptr<Poco::Net::HTTPClientSession> session =
            downloader::NewHttpSession(uri, config);
        const DeadlineWatch watch(deadline, *session);
        const auto request =
            downloader::NewHttpRequest(uri.toString(), Poco::Net::HTTPRequest::HTTP_GET);
        request->setKeepAlive(false);  // the body ends where the server closes
        session->sendRequest(*request);
        // A deadline that passed before the connect made the socket shut
        // nothing down; the connect itself has its time-out.
        if (deadline.Passed()) throw std::runtime_error("deadline passed");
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
        if (response.hasContentLength() && response.getContentLength64() > kMaxSignatureText)
            throw std::runtime_error("answer too long");
        std::string text(static_cast<size_t>(kMaxSignatureText) + 1, '\0');
        body.read(text.data(), kMaxSignatureText + 1);
        if (body.gcount() > kMaxSignatureText) throw std::runtime_error("answer too long");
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

std::string SetupSignature::CheckBytes(std::string_view bytes, const std::string& signature) const {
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

std::string SetupSignature::FetchSignature(const std::string& address,
                                           std::chrono::milliseconds deadline) {
    const std::string failure = "signature not available: ";
    CFetchDeadline watch(deadline);
    std::string text;
    // Once the deadline has passed, whatever broke is its doing.
    try {
        text = FetchText(SignatureAddress(address), watch);
    } catch (const downloader::CCertificateRejected& e) {
        if (!watch.Passed()) throw ServerNotTrusted(failure + e.displayText());
    } catch (const Poco::Net::HTTPException& e) {
        // The server answered, with something other than an answer's head.
        if (!watch.Passed()) throw std::runtime_error(failure + e.displayText());
    } catch (const Poco::Net::MessageException& e) {
        if (!watch.Passed()) throw std::runtime_error(failure + e.displayText());
    } catch (const Poco::Exception& e) {
        if (!watch.Passed()) throw ServerUnreachable(failure + e.displayText());
    } catch (const std::runtime_error& e) {
        if (!watch.Passed()) throw std::runtime_error(failure + e.what());
    }
    if (watch.Passed()) {
        throw std::runtime_error(failure + "no complete answer within " +
                                 std::to_string(deadline.count()) + " ms");
    }
    if (!DecodeBase64(text, crypto_sign_BYTES))
        throw std::runtime_error(failure + "malformed signature");
    return text;
}

}  // namespace tessary
