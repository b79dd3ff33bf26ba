#pragma once
// OwningPtr: the holder of one heap object. Holders are moved, never copied: moving one holder
// into another passes ownership on, and the source keeps pointing at the object but no longer
// owns it.
//
// A holder that is overwritten destroys the object it owned before, unless the new value points
// to the same object: then ownership is only ever gained, never lost.

#include <utility>

template <typename T>
class OwningPtr {
  public:
    OwningPtr() = default;
    explicit OwningPtr(T* object) : owns(object != nullptr), ptr(object) {}

    // Building a holder from another one takes over its ownership.
    OwningPtr(OwningPtr&& source) noexcept
        : owns(std::exchange(source.owns, false)), ptr(source.ptr) {}
    OwningPtr(const OwningPtr&) = delete;
    OwningPtr& operator=(const OwningPtr&) = delete;

    OwningPtr& operator=(OwningPtr&& source) noexcept {
        if (&source == this) return *this;
        if (ptr != source.ptr) {
            if (owns && ptr != nullptr) delete ptr;
            owns = source.owns;
        } else if (source.owns) {
            owns = true;
        }
        ptr = source.ptr;
        source.owns = false;
        return *this;
    }

    ~OwningPtr() {
        if (owns && ptr != nullptr) delete ptr;
    }

    T* Get() const { return ptr; }
    bool Owns() const { return owns; }
    // Gives up ownership; the pointer stays set.
    T* Release() {
        owns = false;
        return ptr;
    }

    T* operator->() const { return ptr; }
    T& operator*() const { return *ptr; }

  private:
    bool owns = false;
    T* ptr = nullptr;
};
