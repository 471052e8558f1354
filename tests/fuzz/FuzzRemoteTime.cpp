// The server's file time (Last-Modified, -N) on arbitrary text: a date that
// is read never dates a file later than now, and a file system that cannot
// hold the date leaves the file its own time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "FuzzFolder.h"
#include "apps/get/RemoteTime.h"
#include "common/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::wstring text =
        common::FromUtf8(std::string(reinterpret_cast<const char*>(data), size));
    tessaryget::RemoteTime(text);
    const std::time_t now = std::time(nullptr);
    const auto time = tessaryget::FileTimeFrom(text, now);
    if (!time) return 0;
    if (*time > now) std::abort();

    static const int file = [] {
        const int descriptor =
            ::open((fuzztest::FuzzFolder() + "dated").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (descriptor < 0) std::abort();
        return descriptor;
    }();
    struct stat before {};
    if (::fstat(file, &before) != 0) std::abort();
    if (!tessaryget::SetFileTime(file, *time)) return 0;
    struct stat after {};
    if (::fstat(file, &after) != 0) std::abort();
    if (after.st_mtime != *time && after.st_mtime != before.st_mtime) std::abort();
    return 0;
}
