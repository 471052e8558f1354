#include "shell/DataFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/Settings.h"

namespace tessary {
namespace {

std::string WithSlash(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

std::string CommonDataFolder() {
    if (::geteuid() == 0) return "/var/lib/";
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return WithSlash(xdg);
    const char* home = std::getenv("HOME");
    return WithSlash(home && *home ? home : ".") + ".local/share/";
}

}  // namespace

std::string DataFolderPath() {
    const std::string setting = common::GetSetting("TESSARY_DATA_DIR");
    if (!setting.empty()) return WithSlash(setting);
    return CommonDataFolder() + "Tessary/Varlo Manager/";
}

bool CreateDataFolder(const std::string& path) {
    const mode_t mode = ::geteuid() == 0 ? 0755 : 0700;
    // Each prefix ending in "/" is a folder of the path, the last one included.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace tessary
