// What a file writer tells its owner (the download task).
#pragma once

namespace downloader {

class IFileWriterListener {
public:
    virtual ~IFileWriterListener() = default;

    /// Called on the writer thread as its last act, after the file is closed
    /// and the done event set.
    virtual void OnWriterExit() = 0;
};

}  // namespace downloader
