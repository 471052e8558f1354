#include "apps/get/SavedRecord.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <sstream>
#include <vector>

namespace tessaryget {
namespace {

constexpr const char* kAttribute = "user.tessary.saved";
// Far more than an address and two header values need; a longer value is
// not ours.
constexpr size_t kMostBytes = 16 * 1024;

/// "SECONDS.NANOSECONDS SIZE" of the regular file at `path`; empty when it is none.
std::string Stamp(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
    return std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec) +
           " " + std::to_string(status.st_size);
}

}  // namespace

bool WriteSavedRecord(const std::string& path, const SavedRecord& record) {
    const std::string stamp = Stamp(path);
    // A line break in a value would shift the lines that follow it.
    for (const std::string* value : {&record.url, &record.etag, &record.lastModified})
        if (value->find('\n') != std::string::npos) return false;
    if (stamp.empty()) return false;
    const std::string value = "tessary-get saved 1\n" + stamp + "\n" + record.url + "\n" +
                              std::to_string(record.size) + "\n" + record.etag + "\n" +
                              record.lastModified + "\n";
    return ::lsetxattr(path.c_str(), kAttribute, value.data(), value.size(), 0) == 0;
}

std::optional<SavedRecord> ReadSavedRecord(const std::string& path) {
    std::vector<char> buffer(kMostBytes);
    const ssize_t length = ::lgetxattr(path.c_str(), kAttribute, buffer.data(), buffer.size());
    if (length <= 0) return std::nullopt;
    std::istringstream text(std::string(buffer.data(), static_cast<size_t>(length)));
    std::string version, stamp, size;
    SavedRecord record;
    if (!std::getline(text, version) || version != "tessary-get saved 1" ||
        !std::getline(text, stamp) || !std::getline(text, record.url) ||
        !std::getline(text, size) || !std::getline(text, record.etag) ||
        !std::getline(text, record.lastModified))
        return std::nullopt;
    // Changed since it was saved (or copied with its attributes onto other bytes).
    if (stamp != Stamp(path)) return std::nullopt;
    try {
        record.size = std::stoll(size);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return record;
}

bool SameOnServer(const SavedRecord& record, int64_t size, const std::string& etag,
                  const std::string& lastModified) {
    return size >= 0 && record.size == size && record.etag == etag &&
           record.lastModified == lastModified;
}

}  // namespace tessaryget
