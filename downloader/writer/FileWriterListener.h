// What a file writer tells its owner (the download task).
#pragma once

namespace downloader {

class CFileWriter;

class IFileWriterListener {
public:
    virtual ~IFileWriterListener() = default;

    /// Called on the writer thread as its last act, after the file is closed
    /// and the done event set; `writer` is only for telling writers apart.
    virtual void OnWriterExit(const CFileWriter& writer) = 0;
};

}  // namespace downloader
