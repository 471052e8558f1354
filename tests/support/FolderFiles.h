// Maps a request path onto a file inside a served folder.
#pragma once

#include <optional>
#include <string>

namespace testsupport {

/// The regular file `path` names inside `folder`, or nullopt when there is
/// none or the path tries to leave the folder with "..".
std::optional<std::string> FileInFolder(const std::string& folder, const std::string& path);

}  // namespace testsupport
