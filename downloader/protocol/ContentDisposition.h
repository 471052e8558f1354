// The file name a "Content-Disposition" header offers (RFC 6266).
#pragma once

#include <optional>
#include <string>

namespace downloader {

/// A file name a "Content-Disposition" value offers.
struct DispositionName {
    std::string name;       ///< UTF-8
    bool extended = false;  ///< from "filename*", and so already decoded
};

/// The file name in a "Content-Disposition" value: the decoded "filename*"
/// (RFC 8187: UTF-8 or ISO-8859-1, percent-encoded) when it is there and
/// readable, else "filename" as a quoted string or a token, as it stands;
/// nothing when neither is. Parameter names are compared without regard to
/// case. The name is not checked for path separators here.
std::optional<DispositionName> DispositionFileName(const std::string& value);

}  // namespace downloader
