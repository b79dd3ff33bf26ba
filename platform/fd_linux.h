#pragma once
// A file descriptor with one owner, for the Linux implementations of the platform layer.

#include <errno.h>
#include <unistd.h>

namespace platform {

// Owns one descriptor (or none, -1) and closes it exactly once: when destroyed, reset, or given
// another. Moves pass the ownership on; it is never copied. Closing through Reset (and so the
// destructor) leaves errno as it was, so that a failure path may set errno and then let its
// descriptors go.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int descriptor) : fd(descriptor) {}
    Fd(Fd&& other) noexcept : fd(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Reset(); }

    int Get() const { return fd; }
    explicit operator bool() const { return fd >= 0; }
    // Closes the descriptor held, if any, and holds `descriptor` instead.
    void Reset(int descriptor = -1) {
        if (fd >= 0) {
            const int error = errno;
            CloseNow(fd);
            errno = error;
        }
        fd = descriptor;
    }
    // Gives the descriptor up without closing it; the caller closes it.
    int Release() {
        const int released = fd;
        fd = -1;
        return released;
    }
    // Closes the descriptor held and says whether close() succeeded (errno as close left it;
    // EBADF when none was held). Holds none afterwards, whatever the result.
    bool Close() { return CloseNow(Release()); }

  private:
    // close() is not retried on EINTR: on Linux the descriptor is gone either way, and a retry
    // could close one that another thread has just opened.
    static bool CloseNow(int descriptor) { return ::close(descriptor) == 0; }

    int fd = -1;
};

}  // namespace platform
