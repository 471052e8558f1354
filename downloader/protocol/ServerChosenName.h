// The rule for file names a server chooses (a "Content-Disposition" name, the
// last part of an address's path, first or after a redirect): such a name
// must neither hide nor deceive. It is decoded once, here, and every filter
// looks at that final text; the plan's naming (SanitiseFileName) never decodes
// it again, so an escape cannot bring back what was filtered out.
#pragma once

#include <string>

namespace downloader {

/// How the text of a server-chosen name arrives.
enum class NameEncoding {
    kPercentEncoded,  ///< an address's path, a "Content-Disposition" filename
    kDecoded,         ///< a "filename*" value, already decoded by its own syntax
};

/// The final text to save `text` under: percent-decoded once when it is
/// `kPercentEncoded` (a broken escape stays as it stands), then without C0,
/// C1 (U+0080-U+009F), DEL and bidirectional controls (U+200E, U+200F,
/// U+061C, U+202A-U+202E, U+2066-U+2069), and with a leading "." made "_", so
/// the name is no hidden file. Empty when nothing is left or the text names a
/// folder ("." or ".."). Path separators that the decoding brought in are left
/// to the plan's naming, which escapes them; the caller takes the last path
/// part of the text as it arrived.
std::wstring SafeServerChosenName(const std::wstring& text, NameEncoding encoding);

/// The name the last part of `address`'s path gives, made safe by
/// SafeServerChosenName; empty when the address names no file.
std::wstring AddressFileName(const std::wstring& address);

}  // namespace downloader
