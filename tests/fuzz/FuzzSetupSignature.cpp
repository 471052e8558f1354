// The installer's signature check on arbitrary text: NUL-separated fields
// give the public key (base64), the signature text and the signed bytes.
// Nothing the fuzzer makes can be a valid Ed25519 signature, so every check
// must refuse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/SetupSignature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && fields.size() < 3)
            fields.emplace_back();
        else
            fields.back() += static_cast<char>(data[i]);
    }
    fields.resize(3);
    const tessary::SetupSignature signature(fields[0]);
    signature.KeyProblem();
    if (signature.CheckBytes(fields[2], fields[1]).empty()) std::abort();
    return 0;
}
