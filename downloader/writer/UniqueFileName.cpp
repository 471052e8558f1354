#include "downloader/writer/UniqueFileName.h"

#include <sys/stat.h>

#include "common/Text.h"
#include "downloader/layout/FileManager.h"

namespace downloader {

bool PathExists(const std::wstring& path) {
    struct stat info;
    return ::lstat(common::ToUtf8(path).c_str(), &info) == 0;
}

std::wstring NumberedFileName(const std::wstring& path, unsigned long number) {
    const size_t nameStart = path.find_last_of(L'/') + 1;  // npos + 1 == 0
    const std::wstring folder = path.substr(0, nameStart);
    const std::wstring name = path.substr(nameStart);
    // A leading dot starts a hidden name, not an extension.
    const size_t dot = name.find_last_of(L'.');
    const bool hasExtension = dot != std::wstring::npos && dot > 0;
    const std::wstring base = hasExtension ? name.substr(0, dot) : name;
    const std::wstring extension = hasExtension ? name.substr(dot) : L"";
    return folder + base + L" (" + std::to_wstring(number) + L")" + extension;
}

std::wstring MakeUniqueFileName(const std::wstring& path) {
    if (!PathExists(path)) return path;
    for (unsigned long k = 1;; ++k) {
        std::wstring candidate = NumberedFileName(path, k);
        // A name that a download is planning (its lock file is there) is as
        // good as taken: that download names its file there when it ends.
        if (!PathExists(candidate) && !PathExists(SegmentDataFilePath(candidate, 0) + L"_lock"))
            return candidate;
    }
}

}  // namespace downloader
