// The caller's value that travels with a write through CFile and comes back
// with its completion: a shared pointer of any type, kept type-checked.
// Copying it allocates nothing, which keeps the per-write path lean.
#pragma once

#include <memory>
#include <typeinfo>

namespace downloader {

class CWriteContext {
public:
    /// An empty context.
    CWriteContext() = default;
    /// A context holding `object`.
    template <class T>
    CWriteContext(
        std::shared_ptr<T> object)  // NOLINT: implicit by design, like a type-erased value
        : object_(std::move(object)), type_(object_ ? &typeid(T) : nullptr) {}

    /// The held object when it was stored as a shared pointer to T, else null.
    template <class T>
    T* Get() const {
        return type_ != nullptr && *type_ == typeid(T) ? static_cast<T*>(object_.get()) : nullptr;
    }
    /// True when nothing is held.
    bool IsEmpty() const { return object_ == nullptr; }
    /// Releases the held object.
    void Reset() {
        object_.reset();
        type_ = nullptr;
    }

private:
    std::shared_ptr<void> object_;
    const std::type_info* type_ = nullptr;
};

}  // namespace downloader
