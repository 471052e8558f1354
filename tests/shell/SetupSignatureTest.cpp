#include <gtest/gtest.h>

#include "shell/SetupSignature.h"
#include "tests/shell/ShellTestSupport.h"
#include "tests/support/TempDir.h"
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
    void SetUp() override { testsupport::WriteFile(path_, file_); }

    const shelltest::SigningKey signer_;
    const std::string file_ = "#!/bin/sh\necho genuine\n";
    testsupport::TestHttpServer server_;
    testsupport::TempDir folder_;
    const std::string path_ = folder_.File("setup.exe");
};

TEST_F(SetupSignatureServerTest, FetchesTheSignatureFromTheDownloadAddress) {
    server_.AddRoute("/d/setup.exe.sig", testsupport::Route::Bytes(signer_.Sign(file_)));
    EXPECT_EQ(SetupSignature(signer_.PublicKey()).Check(path_, server_.Url("/d/setup.exe?v=1")),
              "");
    const auto requests = server_.RequestsFor("/d/setup.exe.sig");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/d/setup.exe.sig?v=1");
}

TEST_F(SetupSignatureServerTest, AMissingSignatureOrFileIsRefused) {
    const SetupSignature check(signer_.PublicKey());
    EXPECT_EQ(check.Check(path_, server_.Url("/d/setup.exe")),
              "signature not available: server answered 404");

    server_.AddRoute("/d/setup.exe.sig", testsupport::Route::Bytes(signer_.Sign(file_)));
    EXPECT_EQ(check.Check(folder_.File("gone.exe"), server_.Url("/d/setup.exe")),
              "cannot read the downloaded file");
}

TEST_F(SetupSignatureServerTest, NoKeyMeansNothingIsFetched) {
    server_.AddRoute("/d/setup.exe.sig", testsupport::Route::Bytes(signer_.Sign(file_)));
    EXPECT_EQ(SetupSignature("").Check(path_, server_.Url("/d/setup.exe")),
              "no public key configured");
    EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
