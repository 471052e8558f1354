#include "downloader/writer/WriteRequest.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace downloader {
namespace {

/// Memory for requests, carved from chunks of huge-page size that are asked
/// for as huge pages: a fresh 8 KiB block costs three page faults, which on a
/// fast download were a tenth of the process's time, and a chunk costs one.
/// Blocks of destroyed requests are kept for the next ones, most recently
/// used first, and never go back to the system.
class BlockCache {
public:
    void* Take(std::size_t size) {
        std::lock_guard<std::mutex> guard(lock_);
        if (blocks_.empty()) Grow(size);
        void* block = blocks_.back();
        blocks_.pop_back();
        return block;
    }

    void Give(void* block) {
        std::lock_guard<std::mutex> guard(lock_);
        blocks_.push_back(block);
    }

private:
    static constexpr std::size_t kChunk = std::size_t{2} << 20;

    void Grow(std::size_t size) {
        // Twice the size, so that an aligned chunk lies inside; the rest goes back.
        void* mapped =
            ::mmap(nullptr, 2 * kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        const auto start = reinterpret_cast<std::uintptr_t>(mapped);
        const std::uintptr_t aligned = (start + kChunk - 1) & ~(kChunk - 1);
        if (aligned > start) ::munmap(mapped, aligned - start);
        if (const std::uintptr_t end = start + 2 * kChunk; end > aligned + kChunk) {
            ::munmap(reinterpret_cast<void*>(aligned + kChunk), end - aligned - kChunk);
        }
        char* chunk = reinterpret_cast<char*>(aligned);
        ::madvise(chunk, kChunk, MADV_HUGEPAGE);  // a wish: small pages work too
        const std::size_t step =
            (size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
        for (std::size_t offset = kChunk / step * step; offset >= step; offset -= step) {
            blocks_.push_back(chunk + offset - step);  // handed out from the chunk's start
        }
    }

    std::mutex lock_;
    std::vector<void*> blocks_;
};

BlockCache& Cache() {
    // Never destroyed: requests may be released during static destruction.
    static BlockCache* const cache = new BlockCache();
    return *cache;
}

}  // namespace

void* CWriteRequest::operator new(std::size_t size) {
    return size == sizeof(CWriteRequest) ? Cache().Take(size) : ::operator new(size);
}

void CWriteRequest::operator delete(void* memory, std::size_t size) {
    if (size == sizeof(CWriteRequest)) {
        Cache().Give(memory);
    } else {
        ::operator delete(memory);
    }
}

}  // namespace downloader
