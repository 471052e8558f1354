// A pool of ready-made objects for hot paths, and the base class that ties a
// type to its process-wide pool. A pool hands each object out once: released
// objects are destroyed, not returned, so no stale data can ever be handed
// out again.
#pragma once

#include <algorithm>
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
    /// When the initial stock is made: at once, or each object when it is
    /// first handed out. Either way it counts as made and as free from the
    /// start, so counts and limits do not depend on the choice.
    enum class Stock { kMadeNow, kMadeOnFirstUse };

    /// Provides `initialStock` objects made with `factory`; at most `maximum`
    /// objects are ever made.
    TPool(
        int32_t initialStock, int32_t maximum, std::function<T*()> factory = [] { return new T(); },
        Stock stock = Stock::kMadeNow)
        : maximum_(maximum), factory_(std::move(factory)) {
        const int32_t count = std::clamp(initialStock, 0, maximum_);
        created_ = count;
        if (stock == Stock::kMadeOnFirstUse) {
            unmade_ = count;
            return;
        }
        free_.reserve(static_cast<std::size_t>(count));
        for (int32_t i = 0; i < count; ++i) free_.emplace_back(factory_());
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
            } else if (unmade_ > 0) {
                --unmade_;  // counted as made already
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

    /// Objects made so far, handed out or not; the initial stock counts whole.
    int32_t GetCreated() const {
        std::lock_guard<std::mutex> guard(lock_);
        return created_;
    }

    /// Objects ready to hand out without making one.
    std::size_t GetFreeCount() const {
        std::lock_guard<std::mutex> guard(lock_);
        return free_.size() + static_cast<std::size_t>(unmade_);
    }

private:
    const int32_t maximum_;
    const std::function<T*()> factory_;
    mutable std::mutex lock_;
    int32_t created_ = 0;
    int32_t unmade_ = 0;  // stock counted as made and free, made when handed out
    std::vector<std::unique_ptr<T>> free_;
};

/// Base of a pooled type T: `T::Acquire()` hands out objects of the process-wide
/// pool, which holds kInitialStock objects from its first use on. Their memory
/// is made when each is first handed out, so a small download does not pay
/// for a stock it never uses.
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
        static TPool<T> pool(
            kInitialStock, kMaximum, [] { return new T(); }, TPool<T>::Stock::kMadeOnFirstUse);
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
