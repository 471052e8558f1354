// Checks that a downloaded setup program is the one its publisher signed:
// an Ed25519 detached signature of the file's bytes, published beside the
// download as the same address with ".sig" added to its path.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessary {

/// The signature text of each package, by task id.
using Signatures = std::map<int64_t, std::string>;

/// The signature's server could not be reached at all (no answer, no
/// connection, no trusted TLS session).
class ServerUnreachable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The signature's server holds a certificate that is not trusted.
class ServerNotTrusted : public std::runtime_error {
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

    /// The longest a signature fetch may take, redirects included.
    static constexpr std::chrono::seconds kFetchDeadline{60};

    /// Fetches the signature of the file that `address` serves through the
    /// engine's HTTP session (a time-out per read, few interim answers),
    /// following redirects (never from https to http), within `deadline`
    /// and reading at most a few hundred bytes. Throws ServerUnreachable,
    /// ServerNotTrusted, or std::runtime_error for an answer without a
    /// well-formed signature or one not complete within the deadline, with
    /// the reason.
    static std::string FetchSignature(const std::string& address,
                                      std::chrono::milliseconds deadline = kFetchDeadline);

    /// Checks `bytes` against `signature` (base64 of 64 bytes). Empty when
    /// they match, else the reason. Never throws.
    std::string CheckBytes(std::string_view bytes, const std::string& signature) const;

private:
    const std::string publicKey_;
};

}  // namespace tessary
