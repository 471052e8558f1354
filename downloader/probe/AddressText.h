// Text helpers the probes share for addresses: the request path as it goes on
// the wire and file names taken from addresses or server headers.
#pragma once

#include <string>

namespace downloader {

/// The scheme of an address in lower case ("HTTP://h/" gives "http"); empty
/// for text that does not parse as an address.
std::string SchemeOf(const std::string& address);

/// The path with every control byte, blank, byte 0x7F and above, one of
/// % < > { } | \ ^ ` " and the reserved ? and # written as "%XX"; all other
/// characters stay as they are.
std::string EncodeRequestPath(const std::string& path);

/// The query as it was written, with control bytes, blanks and bytes 0x7F and
/// above written as "%XX" so that it cannot break the request line.
std::string EncodeRequestQuery(const std::string& query);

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
