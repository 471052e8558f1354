// HTTP addresses as text: the request target that goes on the wire, the
// address a redirect names and the origin that credentials belong to. Works
// on the address as written, so escapes such as "%2F" reach the server as
// they were given.
#pragma once

#include <string>

namespace downloader {

/// The request target of `address`: its path and query exactly as written,
/// "/" when it has no path, never its fragment. Bytes that may not stand in a
/// request line are written as "%XX": blanks, bytes 0x80 and above, one of
/// " < > \ ^ ` { | }, and a "%" that starts no escape. Throws
/// Poco::SyntaxException when the address holds a control character, so that
/// no text from an address can add a header line.
std::string RequestTargetOf(const std::string& address);

/// The address a "Location" names, resolved against `base`, the address that
/// was asked (RFC 3986 section 5.2): absolute, protocol-relative ("//host/x"),
/// absolute-path and relative references; the reference's escapes stay as
/// sent. Throws Poco::SyntaxException when the location holds a control character.
std::string ResolveLocation(const std::string& base, const std::string& location);

/// "scheme://host:port" of an address in lower case, with the scheme's port
/// when it names none; empty for text that is no address.
std::string OriginOf(const std::string& address);

/// Whether a request header carries the user's credentials ("Authorization",
/// "Cookie"): such headers go only where the user sent them.
bool IsCredentialHeader(const std::wstring& name);

/// The host of an address in lower case; empty for text that is no address.
std::string HostOf(const std::string& address);

}  // namespace downloader
