// Free output names: "setup.exe" is taken, so the output becomes
// "setup (1).exe", then "setup (2).exe", and so on.
#pragma once

#include <string>

namespace downloader {

/// True when anything (a file, a folder, even a dangling link) is at path.
bool PathExists(const std::wstring& path);

/// The path itself when nothing is there, else the first free numbered
/// variant (one whose plan's lock file is there is not free, as tessary-get's
/// downloads of one name at once plan under numbered names): the name up to its last "." + " (k)" +
/// that "." and what follows it. A name without "." or whose only "." leads it gets " (k)" at its
/// end ("readme (1)", ".hidden (1)").
std::wstring MakeUniqueFileName(const std::wstring& path);

/// The numbered variant `number` (from 1) of `path` that MakeUniqueFileName
/// tries: "setup (2).exe".
std::wstring NumberedFileName(const std::wstring& path, unsigned long number);

}  // namespace downloader
