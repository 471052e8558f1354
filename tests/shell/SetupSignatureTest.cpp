/*
 * Tests the two halves of signature handling: checking given bytes against a key, and fetching the
 * signature text from a server. CheckBytes returns its reason, empty for success, while
 * FetchSignature throws, so the server tests go through a helper that turns both outcomes into
 * text to compare. They pass the address of the setup program, from which FetchSignature derives
 * that of the signature. Local servers then play the awkward cases: redirects, missing, overlong
 * and endless answers, slow senders and a refused certificate.
 */
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "shell/SetupSignature.h"
#include "tests/shell/ShellTestSupport.h"
#include "tests/support/StopSignal.h"
#include "tests/support/TcpListener.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestHttpServer.h"

namespace {

using tessary::SetupSignature;

TEST(SetupSignatureTest, TheSignatureLivesBesideTheFileWithTheQueryKept) {
    // ".sig" goes at the end of the path, before the question mark; added to the whole address it
    // would become part of the query.
    EXPECT_EQ(SetupSignature::SignatureAddress("http://h:81/d/setup.exe?web_ver=1.0.0.68"),
              "http://h:81/d/setup.exe.sig?web_ver=1.0.0.68");
    EXPECT_EQ(SetupSignature::SignatureAddress("http://h/setup.exe"), "http://h/setup.exe.sig");
}

TEST(SetupSignatureTest, OnlyTheSignersFileIsAccepted) {
    const shelltest::SigningKey signer;
    const shelltest::SigningKey stranger;
    const std::string file = "#!/bin/sh\necho genuine\n";
    const std::string signature = signer.Sign(file);
    struct Case {
        const char* what;
        std::string key;
        std::string bytes;
        std::string signature;
        std::string reason;
    };
    // Each case spoils one input and keeps the rest valid, so the reason can come from that input
    // alone. The short key loses 8 base64 characters, 6 of its 32 bytes, and the short signature
    // keeps 40 characters, 30 of its 64 bytes. Both still decode, so it is their length that is
    // refused.
    const Case cases[] = {
        {"genuine", signer.PublicKey(), file, signature, ""},
        {"signature with a line end", signer.PublicKey(), file, signature + "\n", ""},
        {"tampered file", signer.PublicKey(), file + "rm -rf ~\n", signature,
         "signature does not match"},
        {"another key", stranger.PublicKey(), file, signature, "signature does not match"},
        {"no key", "", file, signature, "no public key configured"},
        {"short key", signer.PublicKey().substr(8), file, signature, "malformed public key"},
        {"not base64", signer.PublicKey(), file, "%%%", "malformed signature"},
        {"short signature", signer.PublicKey(), file, signature.substr(0, 40),
         "malformed signature"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SetupSignature(c.key).CheckBytes(c.bytes, c.signature), c.reason) << c.what;
    }
}

class SetupSignatureServerTest : public ::testing::Test {
protected:
    /// The reason FetchSignature gives for `address`, or "fetched TEXT".
    static std::string Fetch(const std::string& address,
                             std::chrono::milliseconds deadline = SetupSignature::kFetchDeadline) {
        try {
            // The prefix keeps a fetched text from being mistaken for a failure reason.
            return "fetched " + SetupSignature::FetchSignature(address, deadline);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
    }

    const shelltest::SigningKey signer_;
    // Made with signer_, which must therefore stay declared before it.
    const std::string signature_ = signer_.Sign("#!/bin/sh\necho genuine\n");
    testsupport::TestHttpServer server_;
};

TEST_F(SetupSignatureServerTest, FetchesTheSignatureFromTheDownloadAddress) {
    server_.AddRoute("/d/setup.exe.sig", testsupport::Route::Bytes(signature_));
    EXPECT_EQ(Fetch(server_.Url("/d/setup.exe?v=1")), "fetched " + signature_);
    const auto requests = server_.RequestsFor("/d/setup.exe.sig");
    // Asserted, not just expected, because the next line reads the first element.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/d/setup.exe.sig?v=1");
}

TEST_F(SetupSignatureServerTest, FollowsRedirectsAsTheDownloadDoes) {
    server_.AddRoute("/d/setup.exe.sig", testsupport::Route(testsupport::Response::Redirect(
                                             302, "/cdn/setup.exe.sig")));
    server_.AddRoute("/cdn/setup.exe.sig", testsupport::Route::Bytes(signature_));
    EXPECT_EQ(Fetch(server_.Url("/d/setup.exe")), "fetched " + signature_);

    // This address redirects to itself, so only a limit on the number of redirects can end the
    // fetch.
    server_.AddRoute("/loop.sig",
                     testsupport::Route(testsupport::Response::Redirect(302, "/loop.sig")));
    EXPECT_EQ(Fetch(server_.Url("/loop")), "signature not available: too many redirects");
}

TEST_F(SetupSignatureServerTest, AMissingOrMalformedSignatureIsRefused) {
    // No route exists yet, hence the 404; the next line adds one that answers with a web page
    // instead. Such a page is refused during the fetch, before any file or key comes into play.
    EXPECT_EQ(Fetch(server_.Url("/d/setup.exe")), "signature not available: server answered 404");
    server_.AddRoute("/d/setup.exe.sig", testsupport::Route::Bytes("<html>moved</html>"));
    EXPECT_EQ(Fetch(server_.Url("/d/setup.exe")), "signature not available: malformed signature");
    // Nothing is expected to listen on port 1. Only the start of the reason is compared, as the
    // rest depends on how the connection fails.
    EXPECT_EQ(Fetch("http://127.0.0.1:1/d/setup.exe").rfind("signature not available: ", 0), 0u);
}

// No more than 1 KiB of answer is read, announced or not.
TEST_F(SetupSignatureServerTest, ALongAnswerIsRefusedUnread) {
    // A good signature of 88 characters and 5000 spaces make 5088 bytes, far above the limit of
    // 1024.
    testsupport::Route announced = testsupport::Route::Bytes(signature_ + std::string(5000, ' '));
    server_.AddRoute("/announced/setup.exe.sig", announced);
    testsupport::Route unannounced = announced;
    // Without a Content-Length the excess shows only while reading, so the limit must hold there
    // too.
    unannounced.omitContentLength = true;
    server_.AddRoute("/unannounced/setup.exe.sig", unannounced);
    for (const char* path : {"/announced/setup.exe", "/unannounced/setup.exe"}) {
        EXPECT_EQ(Fetch(server_.Url(path)), "signature not available: answer too long") << path;
    }
}

TEST_F(SetupSignatureServerTest, EndlessInterimAnswersEndTheFetch) {
    testsupport::Route route = testsupport::Route::Bytes(signature_);
    // Ten thousand interim answers of 25 bytes each, 250,000 bytes in all, stand before the good
    // signature.
    for (int i = 0; i < 10000; ++i) route.preamble += "HTTP/1.1 100 Continue\r\n\r\n";
    server_.AddRoute("/d/setup.exe.sig", route);
    const std::string reason = Fetch(server_.Url("/d/setup.exe"));
    EXPECT_TRUE(reason.starts_with("signature not available: ")) << reason;
    EXPECT_NE(reason.find("too many interim answers"), std::string::npos) << reason;
}

// A server that keeps sending, slower than any time-out per read, is cut off
// at the fetch's deadline: in the answer's head as in its body. Either
// trickle, left to the end, would deliver a good signature.
TEST_F(SetupSignatureServerTest, AnAnswerThatTricklesEndsAtTheDeadline) {
    // The padding makes the head over 400 bytes long. At one byte every 10 ms it takes more than
    // four seconds, while a deadline of 300 ms lets about 30 bytes through.
    const std::string head = "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(400, 'x') +
                             "\r\nContent-Length: " + std::to_string(signature_.size()) +
                             "\r\nConnection: close\r\n\r\n";
    // Declared before the listener, whose handler uses it by reference, so that it is destroyed
    // after it.
    testsupport::StopSignal stopping;
    testsupport::TcpListener tricklingHead(0, [&](Poco::Net::StreamSocket& socket, int) {
        try {
            char request[4096];
            socket.receiveBytes(request, sizeof request);
            for (const char byte : head) {
                // The wait sets the pace and also ends the handler early once the signal is
                // raised.
                if (!stopping.WaitFor(std::chrono::milliseconds(10))) return;
                socket.sendBytes(&byte, 1);
            }
            socket.sendBytes(signature_.data(), static_cast<int>(signature_.size()));
        } catch (const Poco::Exception&) {
            // The client went away.
        }
    });
    testsupport::Route tricklingBody = testsupport::Route::Bytes(signature_);
    tricklingBody.rateLimit = 8;  // bytes per second: eleven seconds for the whole
    server_.AddRoute("/body/setup.exe.sig", tricklingBody);
    const testsupport::TestCertificates certificates;
    // Makes the secure server's certificate acceptable, so that its fetch gets past the handshake
    // and ends at the deadline instead.
    const shelltest::ScopedSetting trust("TESSARY_CA_FILE", certificates.CaFile());
    testsupport::TestHttpServer secure(0, certificates.Good());
    secure.AddRoute("/body/setup.exe.sig", tricklingBody);

    const std::chrono::milliseconds deadline(300);
    for (const std::string& address :
         {"http://127.0.0.1:" + std::to_string(tricklingHead.Port()) + "/head/setup.exe",
          server_.Url("/body/setup.exe"), secure.Url("/body/setup.exe")}) {
        EXPECT_EQ(Fetch(address, deadline),
                  "signature not available: no complete answer within 300 ms")
            << address;
    }
    // Releases a handler that is still trickling, so the listener's end needn't wait for the rest
    // of the head.
    stopping.Raise();
}

TEST_F(SetupSignatureServerTest, ARefusedCertificateIsToldApart) {
    const testsupport::TestCertificates certificates;
    // Trusts the test authority only, while the server below shows a certificate that it doesn't
    // vouch for.
    const shelltest::ScopedSetting trust("TESSARY_CA_FILE", certificates.CaFile());
    testsupport::TestHttpServer secure(0, certificates.Untrusted());
    secure.AddRoute("/d/setup.exe.sig", testsupport::Route::Bytes(signature_));
    try {
        SetupSignature::FetchSignature(secure.Url("/d/setup.exe"));
        ADD_FAILURE() << "fetched over an untrusted connection";
    } catch (const tessary::ServerNotTrusted& e) {
        // The separate exception type lets a caller tell a refused certificate from other
        // failures, though the message begins like theirs. Its handler stands first because the
        // general one below would catch it too.
        EXPECT_TRUE(std::string(e.what()).starts_with("signature not available: ")) << e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not told as an untrusted server: " << e.what();
    }
    // The connection is refused during the TLS handshake, before any request is sent.
    EXPECT_TRUE(secure.Requests().empty());
}

}  // namespace
