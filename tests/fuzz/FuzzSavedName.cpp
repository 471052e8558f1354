// The name a download is saved under when the server chose it, on arbitrary
// text: the first byte says whether the text is still percent-encoded (an
// address's path, a "filename") or decoded ("filename*"). The saved name is
// one plain name in the folder (no dot file, folder, control or
// bidirectional character, no name of the engine's own files), and naming it
// again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/Text.h"
#include "downloader/layout/FileManager.h"
#include "downloader/protocol/ServerChosenName.h"

namespace {

bool Unsafe(wchar_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || c == 0x061C ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == L'/' || c == L'\\';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto encoding = data[0] % 2 == 0 ? downloader::NameEncoding::kPercentEncoded
                                           : downloader::NameEncoding::kDecoded;
    const std::wstring text =
        common::FromUtf8(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    const std::string saved = downloader::SanitiseFileName(
        common::ToUtf8(downloader::SafeServerChosenName(text, encoding)), false);

    const std::wstring name = common::FromUtf8(saved);
    if (name.empty() || name.front() == L'.' || name == L"..") std::abort();
    if (saved.size() > downloader::kMaxFileNameBytes) std::abort();
    for (const wchar_t c : name)
        if (Unsafe(c)) std::abort();
    for (const wchar_t* suffix :
         {L".vlsegment_0", L".vlsegment_0_header", L".vlsegment_0_lock", L".vlsegment_0_validators",
          L".vlsegment_0_validators.new", L".vlpart1_0", L".vlpart_0-2"})
        if (name.ends_with(suffix)) std::abort();
    if (downloader::SanitiseFileName(saved, false) != saved) std::abort();
    return 0;
}
