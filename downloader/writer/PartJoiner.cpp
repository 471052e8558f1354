/*
 * Builds the output in three stages: open and measure all parts, size and open the output, then
 * copy the data piece by piece through mapped views. OpenParts fills two lists that share an
 * index, and their sum gives the output size. Join keeps a running output position and stops at
 * the first failure or stop request, leaving a partly written output in place for the caller to
 * deal with. Success is reported only after the data and its folder entry have been flushed.
 */
#include "downloader/writer/PartJoiner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/Log.h"
#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/layout/DiskSync.h"

namespace downloader {
namespace {

void LogFailure(const char* message, int error) {
    common::Log(common::kLogError, message + std::to_string(error));
}

// Opens a plain file for reading. Anything else (a folder, a pipe) cannot be
// mapped and counts as a failed open, with errno telling why.
COwnFile OpenPlainFile(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a pipe that has no writer, and O_NOFOLLOW makes it
    // fail when the last path component is a symbolic link.
    COwnFile file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (!file.IsOpen() || ::fstat(file.Get(), &info) != 0) return {};
    if (!S_ISREG(info.st_mode)) {
        file = COwnFile();
        // Set last, after the descriptor has been given up, so that nothing done there can
        // overwrite the reason the caller logs.
        errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    }
    return file;
}

}  // namespace

CPartJoiner::CPartJoiner(std::vector<std::wstring> partPaths, std::wstring outputPath,
                         StopCheck shouldStop)
    : partPaths_(std::move(partPaths)),
      outputPath_(std::move(outputPath)),
      shouldStop_(std::move(shouldStop)) {}

int32_t CPartJoiner::Join() {
    std::vector<COwnFile> parts;
    std::vector<int64_t> dataLengths;
    int64_t total = 0;
    // All parts are opened before the output is touched, so a missing part fails the join without
    // changing the output file.
    if (const int32_t opened = OpenParts(parts, dataLengths, total); opened != 0) return opened;

    // The output gets its full size first because writing through a mapped view cannot make a file
    // longer. With a total of 0 this step is skipped, and as the open below does not create files,
    // the output must already exist then.
    if (total > 0 && !FastCreateFile(outputPath_, total)) return common::code::kWriteFailed;
    const std::string outputName = common::ToUtf8(outputPath_);
    output_ = COwnFile(::open(outputName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!output_.IsOpen()) {
        LogFailure("Merge file create output file error return code: ", errno);
        return common::code::kWriteFailed;
    }

    int64_t outputPosition = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        const int64_t length = dataLengths[i];
        int64_t position = 0;
        // Strictly greater, so the last piece of 1 to kChunkSize bytes is left to the code below.
        // A part with 2621440 data bytes is copied as two chunks of 1048576 and a rest of 524288;
        // one of exactly 1048576 skips the loop.
        while (length - position > kChunkSize) {
            if (shouldStop_()) return common::code::kFileStop;
            const int32_t copied =
                CopyPiece(parts[i].Get(), output_.Get(), position, outputPosition + position,
                          kChunkSize, "Merge file map input data error return code: ");
            if (copied != 0) return copied;
            position += kChunkSize;
        }
        // Asked once for each part even when the loop did not run, so a row of small or empty
        // parts can still be stopped.
        if (shouldStop_()) return common::code::kFileStop;
        if (position < length) {
            const int32_t copied =
                CopyPiece(parts[i].Get(), output_.Get(), position, outputPosition + position,
                          length - position, "Merge file map source data error return code: ");
            if (copied != 0) return copied;
        }
        // The next part starts where this one ended: after data lengths of 300 and 200, the third
        // part goes to position 500.
        outputPosition += length;
    }
    // The parts are deleted once the merged file has its name: its bytes must
    // be on disk by then, or a power cut could lose both.
    if (::fdatasync(output_.Get()) != 0 || !SyncFolderOf(common::ToUtf8(outputPath_))) {
        LogFailure("Merge file flush output file error return code: ", errno);
        return common::code::kWriteFailed;
    }
    return common::code::kSuccess;
}

int32_t CPartJoiner::OpenParts(std::vector<COwnFile>& parts, std::vector<int64_t>& dataLengths,
                               int64_t& total) const {
    for (const std::wstring& path : partPaths_) {
        const std::string name = common::ToUtf8(path);
        COwnFile part = OpenPart(name);
        if (!part.IsOpen()) {
            LogFailure("Merge file read file part error return code: ", errno);
            return common::code::kReadFailed;
        }
        struct stat info;
        if (::fstat(part.Get(), &info) != 0) {
            LogFailure("Merge file read file part error return code: ", errno);
            return common::code::kReadFailed;
        }
        // A file shorter than its header would move every later part to a
        // wrong place in the output.
        if (info.st_size < CFilePart::kHeaderLength) {
            common::Log(common::kLogError, "Merge file part shorter than its header: " + name);
            return common::code::kReadFailed;
        }
        ::posix_fadvise(part.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        // A file of exactly 77 bytes is valid and adds 0 here; one of 1077 bytes adds 1000. This
        // list and parts grow together, so index i means the same part in both.
        dataLengths.push_back(info.st_size - CFilePart::kHeaderLength);
        total += dataLengths.back();
        parts.push_back(std::move(part));
    }
    return common::code::kSuccess;
}

COwnFile CPartJoiner::OpenPart(const std::string& path) const {
    for (int attempt = 1;; ++attempt) {
        COwnFile part = OpenPlainFile(path);
        // Six attempts mean at most five pauses, about 5 seconds at the default interval. After
        // the last failure the closed file is returned with errno still set for the caller's log
        // line.
        if (part.IsOpen() || attempt == kOpenAttempts) return part;
        std::this_thread::sleep_for(retryInterval_);
    }
}

int32_t CPartJoiner::CopyPiece(int part, int output, int64_t partPosition, int64_t outputPosition,
                               int64_t length, const char* sourceError) const {
    // The cast loses nothing because Join passes at most kChunkSize bytes. Neither offset needs to
    // be page-aligned: the source is shifted by the header, and the target by the lengths of the
    // earlier parts.
    const auto size = static_cast<uint32_t>(length);
    const CMappedView source =
        MapData(part, CFilePart::kHeaderLength + partPosition, size, MapAccess::kRead);
    if (!source) {
        LogFailure(sourceError, errno);
        return common::code::kReadFailed;
    }
    const CMappedView target = MapData(output, outputPosition, size, MapAccess::kReadWrite);
    if (!target) {
        LogFailure("Merge file map output data error return code: ", errno);
        return common::code::kWriteFailed;
    }
    std::memcpy(target.Data(), source.Data(), size);
    return common::code::kSuccess;
}

}  // namespace downloader
