// A pool of ready-made objects for hot paths, and the base class that ties a
// type to its process-wide pool. A pool hands each object out once: released
// objects are destroyed, not returned, so no stale data can ever be handed
// out again.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace common {

template <class T>
class TPool {
public:
    /// Makes `initialStock` objects with `factory` now; at most `maximum`
    /// objects are ever made.
    TPool(
        int32_t initialStock, int32_t maximum, std::function<T*()> factory = [] { return new T(); })
        : maximum_(maximum), factory_(std::move(factory)) {
        free_.reserve(static_cast<std::size_t>(initialStock > 0 ? initialStock : 0));
        for (int32_t i = 0; i < initialStock && created_ < maximum_; ++i) {
            free_.emplace_back(factory_());
            ++created_;
        }
    }
    TPool(const TPool&) = delete;
    TPool& operator=(const TPool&) = delete;

    /// An object from the stock, or a new one while fewer than the maximum
    /// were made. Throws std::runtime_error("Out of resource") after that.
    std::shared_ptr<T> Acquire() {
        std::unique_ptr<T> object;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!free_.empty()) {
                object = std::move(free_.back());
                free_.pop_back();
            } else if (created_ < maximum_) {
                ++created_;
            } else {
                throw std::runtime_error("Out of resource");
            }
        }
        if (!object) object.reset(factory_());
        object->SetPool(this);
        return std::shared_ptr<T>(object.release());
    }

    /// Objects made so far, handed out or not.
    int32_t GetCreated() const {
        std::lock_guard<std::mutex> guard(lock_);
        return created_;
    }

    /// Objects ready to hand out without making one.
    std::size_t GetFreeCount() const {
        std::lock_guard<std::mutex> guard(lock_);
        return free_.size();
    }

private:
    const int32_t maximum_;
    const std::function<T*()> factory_;
    mutable std::mutex lock_;
    int32_t created_ = 0;
    std::vector<std::unique_ptr<T>> free_;
};

/// Base of a pooled type T: `T::Acquire()` hands out objects of the process-wide
/// pool, which holds kInitialStock objects from its first use on (a pooled
/// type makes that use at program start).
template <class T>
class TPoolable {
public:
    static constexpr int32_t kInitialStock = 1024;
    static constexpr int32_t kMaximum = std::numeric_limits<int32_t>::max();

    virtual ~TPoolable() = default;

    /// An object of the process-wide pool; throws std::runtime_error("Out of
    /// resource") when the pool may make no more.
    static std::shared_ptr<T> Acquire() { return ProcessPool().Acquire(); }

    /// The process-wide pool of T.
    static TPool<T>& ProcessPool() {
        static TPool<T> pool(kInitialStock, kMaximum);
        return pool;
    }

    /// The pool that handed this object out (null when made outside a pool).
    TPool<T>* GetPool() const { return pool_; }

private:
    friend class TPool<T>;
    void SetPool(TPool<T>* pool) { pool_ = pool; }

    TPool<T>* pool_ = nullptr;
};

}  // namespace common
