#include "downloader/layout/FilePart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "common/Log.h"
#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/layout/OwnFile.h"

namespace downloader {
namespace {

constexpr size_t kNumberWidth = 19;
constexpr size_t kTaskIdWidth = 4;

// Signed decimal padded with leading zeros to `width` characters ("-" first).
std::string Padded(int64_t value, int width) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*lld", width, static_cast<long long>(value));
    return text;
}

// Takes `width` decimal digits at `pos` after `tag`; false when they are not
// there or do not fit a signed 64-bit value.
bool TakeField(std::string_view text, size_t& pos, std::string_view tag, size_t width,
               int64_t& value) {
    if (text.substr(pos, tag.size()) != tag) return false;
    pos += tag.size();
    if (pos + width > text.size()) return false;
    const char* first = text.data() + pos;
    const char* last = first + width;
    for (const char* c = first; c != last; ++c) {
        if (*c < '0' || *c > '9') return false;
    }
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last) return false;
    pos += width;
    return true;
}

}  // namespace

std::vector<int64_t> ParsePartHeader(const std::wstring& path, int64_t expectedTaskId) {
    std::ifstream file(common::ToUtf8(path), std::ios::binary);
    if (!file) return {};
    char buffer[CFilePart::kHeaderLength] = {};
    file.read(buffer, sizeof buffer);
    const std::string_view text(buffer, strnlen(buffer, static_cast<size_t>(file.gcount())));

    int64_t total = 0, offset = 0, length = 0, taskId = 0;
    size_t pos = 3;
    if (text.substr(0, 3) != "ffs" || !TakeField(text, pos, "st", kNumberWidth, total) ||
        !TakeField(text, pos, "os", kNumberWidth, offset) ||
        !TakeField(text, pos, "clt", kNumberWidth, length) ||
        !TakeField(text, pos, "tid", kTaskIdWidth, taskId) || text.substr(pos, 3) != "ffe") {
        return {};
    }
    if (expectedTaskId >= 0 && taskId != expectedTaskId) return {};
    return {total, offset, length, taskId};
}

CFilePart::CFilePart(int64_t taskId, const std::wstring& path, bool readNow)
    : taskId_(taskId), path_(path) {
    if (readNow) ReadHeader();
}

int32_t CFilePart::ReadHeader() {
    const std::vector<int64_t> values = ParsePartHeader(path_, taskId_);
    if (values.size() < 4) {
        common::Log(common::kLogError, "Failed to read file");
        headerValid_ = false;
        return common::code::kReadFailed;
    }
    totalSize_ = values[0];
    offset_ = values[1];
    length_ = values[2];
    taskId_ = values[3];
    headerValid_ = true;
    return common::code::kSuccess;
}

std::string CFilePart::FormatHeader() const {
    return "ffsst" + Padded(totalSize_, kNumberWidth) + "os" + Padded(offset_, kNumberWidth) +
           "clt" + Padded(length_, kNumberWidth) + "tid" + Padded(taskId_, kTaskIdWidth) + "ffe";
}

void CFilePart::WriteHeader() {
    const std::string path = common::ToUtf8(path_);
    // The present content is read without following a link, and the file is
    // made anew: a link under the part's name is replaced, never written through.
    std::string content;
    if (const COwnFile in = OpenOwnFile(path, O_RDONLY); in.IsOpen()) {
        char buffer[8192];
        for (ssize_t count; (count = ::read(in.Get(), buffer, sizeof buffer)) != 0;) {
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) break;
            content.append(buffer, static_cast<size_t>(count));
        }
    }
    const COwnFile out = CreateOwnFile(path, O_WRONLY);
    if (!out.IsOpen()) {
        throw std::filesystem::filesystem_error("Failed to create part file", path,
                                                std::error_code(errno, std::generic_category()));
    }
    // A failed write is not reported here: the header then fails to read on
    // the next start and the part is planned afresh.
    const std::string bytes = FormatHeader() + content;
    for (size_t written = 0; written < bytes.size();) {
        const ssize_t count = ::write(out.Get(), bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        written += static_cast<size_t>(count);
    }
}

}  // namespace downloader
