// What CFile tells its owner about each write it started.
#pragma once

#include <cstdint>

#include "downloader/writer/WriteContext.h"

namespace downloader {

class IFileListener {
public:
    virtual ~IFileListener() = default;

    /// Called on the writing thread, inside its alertable wait, once per
    /// completed write with the context given to CFile::Write. `result` is
    /// the number of bytes written or -errno; `length` the number asked for.
    virtual void OnWriteCompleted(const CWriteContext& context, int64_t result, int32_t length) = 0;
};

}  // namespace downloader
