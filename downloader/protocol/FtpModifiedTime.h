// The FTP server's time of a file (MDTM, RFC 3659), as an HTTP date: what the
// plan keeps as the version's Last-Modified, what a resume and every new data
// connection compare, and what gives the saved file its time.
#pragma once

#include <string>

namespace downloader {

class CFtpControlConnection;

/// The HTTP date ("Fri, 18 Dec 2026 07:00:00 GMT") that a reply to MDTM
/// names ("213 20261218070000", fractions of a second dropped); empty for a
/// refusal or a reply that names no valid time.
std::wstring HttpDateOfModifiedTimeReply(const std::string& reply);

/// Asks `session` (logged in) for the time of `path`; empty when the server
/// does not answer MDTM with a time. Throws what CFtpControlConnection::Command
/// throws.
std::wstring AskModifiedTime(CFtpControlConnection& session, const std::string& path);

}  // namespace downloader
