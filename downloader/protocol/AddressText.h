// Text helpers the probes share for addresses: the scheme and file names
// taken from addresses or server headers.
#pragma once

#include <string>

namespace downloader {

/// The scheme of an address in lower case ("HTTP://h/" gives "http"); empty
/// for text that does not parse as an address.
std::string SchemeOf(const std::string& address);

/// The part of text after its last slash or backslash (all of it when it has none).
std::wstring LastPathPart(const std::wstring& text);

/// The part of an address's path and query after its last slash or
/// backslash, cut before its first "?"; the fragment is never part of it, and
/// an address without a path gives an empty name. Not percent-decoded.
std::wstring NameFromAddress(const std::wstring& address);

/// Whether a name can name a file inside the destination folder: not empty,
/// not "." or "..", no path separator.
bool IsUsableFileName(const std::wstring& name);

}  // namespace downloader
