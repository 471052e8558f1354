// Checks that a downloaded setup program is the one its publisher signed:
// an Ed25519 detached signature of the file's bytes, published beside the
// download as the same address with ".sig" added to its path.
#pragma once

#include <string>

namespace tessary {

class SetupSignature {
public:
    /// Checks against `publicKey` (base64 of the 32-byte Ed25519 key).
    explicit SetupSignature(std::string publicKey);
    /// Checks against the TESSARY_SETUP_PUBLIC_KEY setting.
    SetupSignature();

    /// The address of the signature of the file downloaded from `address`:
    /// ".sig" added to the path, the query kept.
    static std::string SignatureAddress(const std::string& address);

    /// Fetches the signature of the file downloaded from `address` and
    /// checks the file at `path` against it. Empty when the file is
    /// genuine, else the reason it is not. Never throws.
    std::string Check(const std::string& path, const std::string& address) const;

    /// Checks `bytes` against `signature` (base64 of 64 bytes). Empty when
    /// they match, else the reason. Never throws.
    std::string CheckBytes(const std::string& bytes, const std::string& signature) const;

private:
    /// The signature text, or throws with the reason it cannot be had.
    static std::string FetchSignature(const std::string& address);

    const std::string publicKey_;
};

}  // namespace tessary
