#pragma once
// OwningPtr: the holder of one heap object. Assigning one holder to another passes ownership on:
// the source keeps pointing at the object but no longer owns it.

template <typename T>
class OwningPtr {
  public:
    OwningPtr() = default;
    explicit OwningPtr(T* object) : owns(object != nullptr), ptr(object) {}

    // Building a holder from another one takes over its ownership.
    OwningPtr(OwningPtr& source) : owns(source.owns), ptr(source.ptr) { source.owns = false; }
    OwningPtr(OwningPtr&& source) : OwningPtr(source) {}

    OwningPtr& operator=(OwningPtr& source) {
        if (&source == this) return *this;
        if (ptr != source.ptr) {
            if (owns && ptr != nullptr) delete ptr;
            owns = source.owns;
        } else if (source.owns) {
            // Both point at the same object: ownership is only ever gained here, never lost.
            owns = true;
        }
        ptr = source.ptr;
        source.owns = false;
        return *this;
    }
    OwningPtr& operator=(OwningPtr&& source) { return *this = source; }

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
