// The file a writer thread writes into: asynchronous writes that each carry a
// caller's context, handed back to the listener on the same thread when the
// write completes. One thread does everything with a CFile: Open, Write,
// Close and the completions all happen there.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "downloader/writer/WriteContext.h"
#include "platform/AsyncWrite.h"
#include "platform/Event.h"

namespace platform {
class IoService;
}

namespace downloader {

class IFileListener;

class CFile {
public:
    /// Stores the path; opens nothing.
    explicit CFile(const std::wstring& path);
    /// Closes the file with abort when it is still open. Runs on the writing
    /// thread or after that thread has ended.
    virtual ~CFile();
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    /// Opens the existing file for reading and writing and takes an exclusive
    /// lock on it (flock) for as long as it stays open. 0 on success, -1004
    /// when no file exists at the path, -1007 when another open holds the
    /// lock. Other opening errors give 0 and make every later write fail.
    int32_t Open();

    /// One buffer of a write, with the context that comes back with it.
    struct Piece {
        const char* buffer;
        int32_t length;
        CWriteContext context;
    };

    /// Starts writing `length` bytes of `buffer` at `offset` after running the
    /// completion routines already due. The buffer must stay valid until the
    /// write completes; `context` (which may keep it alive) comes back with the
    /// completion. 0 when started, -1003 when the write cannot start (the
    /// context is released then).
    int32_t Write(int64_t offset, const char* buffer, int32_t length, CWriteContext context);
    /// The same for `pieces` that follow one another in the file from
    /// `offset`, started as one vectored write. Takes their contexts. Each
    /// piece comes back to the listener on its own, in order: as written when
    /// it lies wholly within the bytes written before the write ended, else
    /// with the write's error (or the short count of its own bytes).
    int32_t Write(int64_t offset, std::span<Piece> pieces);

    /// Without abort: waits, running completion routines, until every write
    /// started has completed. With abort: drops the writes in flight at once;
    /// their routines never run. Then closes the file; true when it was open
    /// and closed without error.
    bool Close(bool abort);

    /// Receives every completed write; not owned.
    void SetListener(IFileListener* listener) { listener_ = listener; }
    /// Writes started whose completion has not been handed to the listener.
    std::size_t GetWritesInFlight() const { return inFlight_; }
    /// Buffers of the writes in flight: a vectored write counts each piece.
    std::size_t GetPiecesInFlight() const { return piecesInFlight_; }
    /// Writes started since the file was made; a vectored write counts once.
    uint64_t GetWritesStarted() const { return started_; }
    /// The full path.
    const std::wstring& GetPath() const { return path_; }

private:
    /// A write in flight: the service's record plus the caller's context.
    class WriteRecord : public platform::AsyncWrite {
    public:
        explicit WriteRecord(CFile& file) : file_(file) {}
        // The pieces' contexts and lengths, in file order.
        std::vector<CWriteContext> contexts;
        std::vector<int32_t> lengths;
        bool inFlight = false;

    private:
        void OnCompleted(int64_t result) override;
        CFile& file_;
    };

    WriteRecord& TakeRecord();
    void Recycle(WriteRecord& record);
    void OnRecordCompleted(WriteRecord& record, int64_t result);
    void RunDueCompletions();
    void DropWritesInFlight();

    // Records are reused, so a write in steady state allocates nothing.
    std::vector<std::unique_ptr<WriteRecord>> records_;
    std::vector<WriteRecord*> freeRecords_;
    std::size_t inFlight_ = 0;
    std::size_t piecesInFlight_ = 0;
    uint64_t started_ = 0;
    // A completed record's contexts and lengths while the listener sees them.
    std::vector<CWriteContext> completedContexts_;
    std::vector<int32_t> completedLengths_;
    int fd_ = -1;
    std::wstring path_;
    IFileListener* listener_ = nullptr;
    platform::Event allDone_{platform::Event::Reset::kAuto};
    std::shared_ptr<platform::IoService> service_;  // the writing thread's, from the first write
};

}  // namespace downloader
