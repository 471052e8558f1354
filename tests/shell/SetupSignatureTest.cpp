#include <gtest/gtest.h>

#include "shell/SetupSignature.h"
#include "tests/shell/ShellTestSupport.h"
#include "tests/support/TestHttpServer.h"

namespace {

using tessary::SetupSignature;

TEST(SetupSignatureTest, TheSignatureLivesBesideTheFileWithTheQueryKept) {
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
    static std::string Fetch(const std::string& address) {
        try {
            return "fetched " + SetupSignature::FetchSignature(address);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
    }

    const shelltest::SigningKey signer_;
    const std::string signature_ = signer_.Sign("#!/bin/sh\necho genuine\n");
    testsupport::TestHttpServer server_;
};

TEST_F(SetupSignatureServerTest, FetchesTheSignatureFromTheDownloadAddress) {
    server_.AddRoute("/d/setup.exe.sig", testsupport::Route::Bytes(signature_));
    EXPECT_EQ(Fetch(server_.Url("/d/setup.exe?v=1")), "fetched " + signature_);
    const auto requests = server_.RequestsFor("/d/setup.exe.sig");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/d/setup.exe.sig?v=1");
}

TEST_F(SetupSignatureServerTest, FollowsRedirectsAsTheDownloadDoes) {
    server_.AddRoute("/d/setup.exe.sig", testsupport::Route(testsupport::Response::Redirect(
                                             302, "/cdn/setup.exe.sig")));
    server_.AddRoute("/cdn/setup.exe.sig", testsupport::Route::Bytes(signature_));
    EXPECT_EQ(Fetch(server_.Url("/d/setup.exe")), "fetched " + signature_);

    server_.AddRoute("/loop.sig",
                     testsupport::Route(testsupport::Response::Redirect(302, "/loop.sig")));
    EXPECT_EQ(Fetch(server_.Url("/loop")), "signature not available: too many redirects");
}

TEST_F(SetupSignatureServerTest, AMissingOrMalformedSignatureIsRefused) {
    EXPECT_EQ(Fetch(server_.Url("/d/setup.exe")), "signature not available: server answered 404");
    server_.AddRoute("/d/setup.exe.sig", testsupport::Route::Bytes("<html>moved</html>"));
    EXPECT_EQ(Fetch(server_.Url("/d/setup.exe")), "signature not available: malformed signature");
    EXPECT_EQ(Fetch("http://127.0.0.1:1/d/setup.exe").rfind("signature not available: ", 0), 0u);
}

}  // namespace
