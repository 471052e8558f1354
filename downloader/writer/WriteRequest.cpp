#include "downloader/writer/WriteRequest.h"

#include <mutex>
#include <new>
#include <vector>

namespace downloader {
namespace {

/// Memory blocks of destroyed requests. At most as many as the writers' queues
/// hold before producers are held back are kept; the rest go back to the heap.
class BlockCache {
public:
    static constexpr std::size_t kKept = 8192;

    BlockCache() { blocks_.reserve(kKept); }

    void* Take(std::size_t size) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!blocks_.empty()) {
                void* block = blocks_.back();
                blocks_.pop_back();
                return block;
            }
        }
        return ::operator new(size);
    }

    void Give(void* block) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (blocks_.size() < kKept) {
                blocks_.push_back(block);
                return;
            }
        }
        ::operator delete(block);
    }

private:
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
