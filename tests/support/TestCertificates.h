// A test CA and server certificates, made at test time by the openssl command.
#pragma once

#include <string>

#include "tests/support/TempDir.h"

namespace testsupport {

/// A certificate file and its private key.
struct TlsIdentity {
    std::string certificateFile;
    std::string keyFile;
};

/// Makes, in a temporary folder, a CA and four server certificates: one the
/// CA signed for localhost and 127.0.0.1, one it signed for another host, an
/// expired one, and a self-signed one no CA vouches for. Throws
/// std::runtime_error when the openssl command fails.
class TestCertificates {
public:
    TestCertificates();

    /// The CA bundle that trusts Good(), WrongHost() and Expired().
    std::string CaFile() const { return folder_.File("ca.pem"); }
    TlsIdentity Good() const { return Identity("good"); }
    TlsIdentity WrongHost() const { return Identity("wronghost"); }
    TlsIdentity Expired() const { return Identity("expired"); }
    TlsIdentity Untrusted() const { return Identity("untrusted"); }

private:
    TlsIdentity Identity(const std::string& name) const {
        return {folder_.File(name + ".pem"), folder_.File(name + ".key")};
    }

    TempDir folder_;
};

}  // namespace testsupport
