// Debug lines listing the headers of a request or response, without the
// values that carry credentials or cookies.
#pragma once

#include <Poco/Net/NameValueCollection.h>

namespace downloader {

/// Logs "Name: value" per header at debug priority; the values of "Cookie",
/// "Set-Cookie", "Authorization" and "Proxy-Authorization" show as "***".
void LogHeaderLines(const Poco::Net::NameValueCollection& headers);

}  // namespace downloader
