// Checks that a downloaded setup program is the one its publisher signed:
// an Ed25519 detached signature of the file's bytes, published beside the
// download as the same address with ".sig" added to its path.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

namespace tessary {

/// The signature text of each package, by task id.
using Signatures = std::map<int64_t, std::string>;

/// The signature's server could not be reached at all (no answer, no
/// connection, no trusted TLS session).
class ServerUnreachable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SetupSignature {
public:
    /// Checks against `publicKey` (base64 of the 32-byte Ed25519 key).
    explicit SetupSignature(std::string publicKey);
    /// Checks against the TESSARY_SETUP_PUBLIC_KEY setting.
    SetupSignature();

    /// Why the public key cannot check anything ("no public key configured",
    /// "malformed public key"), or empty when it is base64 of 32 bytes.
    std::string KeyProblem() const;

    /// The address of the signature of the file downloaded from `address`:
    /// ".sig" added to the path, the query kept.
    static std::string SignatureAddress(const std::string& address);

    /// Fetches the signature of the file that `address` serves, following
    /// redirects (never from https to http). Throws ServerUnreachable, or
    /// std::runtime_error for an answer without a well-formed signature,
    /// with the reason.
    static std::string FetchSignature(const std::string& address);

    /// Checks `bytes` against `signature` (base64 of 64 bytes). Empty when
    /// they match, else the reason. Never throws.
    std::string CheckBytes(const std::string& bytes, const std::string& signature) const;

private:
    const std::string publicKey_;
};

}  // namespace tessary
