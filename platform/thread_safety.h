#pragma once
// State shared between threads says which mutex guards it, and functions say which mutex they
// expect held; Clang's -Wthread-safety checks both at compile time (scripts/build.sh clang).
// Other compilers see plain code.
//
//   platform::Mutex mutex;
//   int count QUORVEL_GUARDED_BY(mutex) = 0;
//   void Bump() QUORVEL_REQUIRES(mutex);
//   { platform::MutexLock lock(mutex); ++count; }
//
// A condition variable waits on a MutexLock through std::condition_variable_any.

#include <mutex>

#if defined(__clang__)
#define QUORVEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUORVEL_THREAD_ANNOTATION(x)
#endif

#define QUORVEL_CAPABILITY(x) QUORVEL_THREAD_ANNOTATION(capability(x))
#define QUORVEL_SCOPED_CAPABILITY QUORVEL_THREAD_ANNOTATION(scoped_lockable)
#define QUORVEL_GUARDED_BY(x) QUORVEL_THREAD_ANNOTATION(guarded_by(x))
#define QUORVEL_PT_GUARDED_BY(x) QUORVEL_THREAD_ANNOTATION(pt_guarded_by(x))
#define QUORVEL_REQUIRES(...) QUORVEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QUORVEL_EXCLUDES(...) QUORVEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QUORVEL_ACQUIRE(...) QUORVEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QUORVEL_RELEASE(...) QUORVEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QUORVEL_TRY_ACQUIRE(...) QUORVEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QUORVEL_NO_THREAD_SAFETY_ANALYSIS QUORVEL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace platform {

// std::mutex, known to the analysis.
class QUORVEL_CAPABILITY("mutex") Mutex {
  public:
    void lock() QUORVEL_ACQUIRE() { mutex.lock(); }
    void unlock() QUORVEL_RELEASE() { mutex.unlock(); }
    bool try_lock() QUORVEL_TRY_ACQUIRE(true) { return mutex.try_lock(); }

  private:
    std::mutex mutex;
};

// Holds a Mutex for one scope. lock() and unlock() let a condition variable (or the code) give
// it up for a while; the destructor releases it only when held.
class QUORVEL_SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& locked) QUORVEL_ACQUIRE(locked) : mutex(locked) { mutex.lock(); }
    ~MutexLock() QUORVEL_RELEASE() {
        if (held) mutex.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() QUORVEL_ACQUIRE() {
        mutex.lock();
        held = true;
    }
    void unlock() QUORVEL_RELEASE() {
        held = false;
        mutex.unlock();
    }

  private:
    Mutex& mutex;
    bool held = true;
};

}  // namespace platform
