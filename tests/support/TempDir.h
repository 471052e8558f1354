// A fresh temporary folder for one test.
#pragma once

#include <string>

namespace testsupport {

/// Creates a new, empty folder under /tmp and removes it with everything in
/// it on destruction.
class TempDir {
public:
    /// Creates the folder; throws std::runtime_error when it cannot.
    TempDir();
    /// Removes the folder and its contents; never throws.
    ~TempDir();

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    /// The folder's path, ending with "/".
    const std::string& Path() const { return path_; }
    /// The path of `name` inside the folder (the file need not exist).
    std::string File(const std::string& name) const { return path_ + name; }

private:
    std::string path_;
};

}  // namespace testsupport
