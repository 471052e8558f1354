/*
 * Resolves a request path to a regular file by appending its parts to the folder one at a time.
 */
#include "tests/support/FolderFiles.h"

#include <filesystem>

namespace testsupport {

std::optional<std::string> FileInFolder(const std::string& folder, const std::string& path) {
    if (folder.empty()) return std::nullopt;
    std::filesystem::path file(folder);
    for (const auto& part : std::filesystem::path(path)) {
        if (part == "..") return std::nullopt;
        // Appending "/" to a std::filesystem::path would replace the folder with the root.
        if (part.empty() || part == "/" || part == ".") continue;
        file /= part;
    }
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    return file.string();
}

}  // namespace testsupport
