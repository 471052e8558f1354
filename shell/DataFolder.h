// Where the installer keeps its download and its log.
#pragma once

#include <string>

namespace tessary {

/// The data folder, ending in "/": the TESSARY_DATA_DIR setting when set,
/// else the common application data folder (/var/lib for root, otherwise
/// $XDG_DATA_HOME or ~/.local/share) followed by "Tessary/Varlo Manager/".
std::string DataFolderPath();

/// Creates the folder with every missing parent. Folders made for a user
/// other than root are readable by their owner only, since the setup
/// program is run from there. False when the folder cannot be made.
bool CreateDataFolder(const std::string& path);

/// Why the folder at `path` must not hold a program this user will run, or
/// empty when it may: the folder itself is a symbolic link, is not owned by
/// this user or can be written by group or others; or a folder above it can
/// be changed by another user (owned by one, or writable by others without
/// the sticky bit that keeps them from renaming what is not theirs).
std::string DataFolderProblem(const std::string& path);

}  // namespace tessary
