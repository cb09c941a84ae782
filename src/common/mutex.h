// Mutexes the compiler checks. Thin wrappers over the standard mutexes with
// Clang's thread-safety attributes, so that a field marked
// TAVRIN_GUARDED_BY(mu_) read without mu_ held, or a `*_locked` function
// marked TAVRIN_REQUIRES(mu_) called without it, fails a clang build that
// has -Wthread-safety. Under other compilers the attributes are empty.
//
//   class Registry {
//    public:
//     void put(Key k) TAVRIN_EXCLUDES(mu_) {
//       MutexLock lock(&mu_);
//       put_locked(k);
//     }
//    private:
//     void put_locked(Key k) TAVRIN_REQUIRES(mu_);
//     Mutex mu_;
//     FlatMap entries_ TAVRIN_GUARDED_BY(mu_);
//   };
//
// Lock order: where an object holds more than one mutex, declare the order
// with TAVRIN_ACQUIRED_BEFORE / TAVRIN_ACQUIRED_AFTER on the members.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define TAVRIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAVRIN_THREAD_ANNOTATION(x)
#endif

#define TAVRIN_CAPABILITY(name) TAVRIN_THREAD_ANNOTATION(capability(name))
#define TAVRIN_SCOPED_CAPABILITY TAVRIN_THREAD_ANNOTATION(scoped_lockable)
#define TAVRIN_GUARDED_BY(x) TAVRIN_THREAD_ANNOTATION(guarded_by(x))
#define TAVRIN_PT_GUARDED_BY(x) TAVRIN_THREAD_ANNOTATION(pt_guarded_by(x))
#define TAVRIN_ACQUIRED_BEFORE(...) \
  TAVRIN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define TAVRIN_ACQUIRED_AFTER(...) \
  TAVRIN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define TAVRIN_REQUIRES(...) \
  TAVRIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TAVRIN_REQUIRES_SHARED(...) \
  TAVRIN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define TAVRIN_ACQUIRE(...) \
  TAVRIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TAVRIN_ACQUIRE_SHARED(...) \
  TAVRIN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TAVRIN_RELEASE(...) \
  TAVRIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TAVRIN_RELEASE_SHARED(...) \
  TAVRIN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TAVRIN_RELEASE_GENERIC(...) \
  TAVRIN_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TAVRIN_TRY_ACQUIRE(...) \
  TAVRIN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TAVRIN_EXCLUDES(...) TAVRIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TAVRIN_ASSERT_CAPABILITY(x) \
  TAVRIN_THREAD_ANNOTATION(assert_capability(x))
#define TAVRIN_RETURN_CAPABILITY(x) TAVRIN_THREAD_ANNOTATION(lock_returned(x))
#define TAVRIN_NO_THREAD_SAFETY_ANALYSIS \
  TAVRIN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tavrin {

class CondVar;

// A plain mutex. Not recursive.
class TAVRIN_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TAVRIN_ACQUIRE() { mu_.lock(); }
  void unlock() TAVRIN_RELEASE() { mu_.unlock(); }
  bool try_lock() TAVRIN_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds this mutex (no runtime check).
  void assert_held() const TAVRIN_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// A reader/writer mutex.
class TAVRIN_CAPABILITY("shared_mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() TAVRIN_ACQUIRE() { mu_.lock(); }
  void unlock() TAVRIN_RELEASE() { mu_.unlock(); }
  bool try_lock() TAVRIN_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() TAVRIN_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() TAVRIN_RELEASE_SHARED() { mu_.unlock_shared(); }
  bool try_lock_shared() TAVRIN_THREAD_ANNOTATION(
      try_acquire_shared_capability(true)) {
    return mu_.try_lock_shared();
  }
  void assert_held() const TAVRIN_ASSERT_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope. unlock() and lock() release it for a stretch
// and take it again; the destructor releases it only when held.
class TAVRIN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) TAVRIN_ACQUIRE(mu) : mu_(mu) { mu_->lock(); }
  ~MutexLock() TAVRIN_RELEASE() {
    if (held_) mu_->unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() TAVRIN_RELEASE() {
    held_ = false;
    mu_->unlock();
  }
  void lock() TAVRIN_ACQUIRE() {
    mu_->lock();
    held_ = true;
  }

 private:
  Mutex* const mu_;
  bool held_ = true;
};

// Holds a reader/writer mutex (SharedMutex, or another annotated one with
// the same members) exclusively for its scope; unlock() releases it early.
template <class M = SharedMutex>
class TAVRIN_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(M* mu) TAVRIN_ACQUIRE(mu) : mu_(mu) { mu_->lock(); }
  ~WriterLock() TAVRIN_RELEASE() {
    if (held_) mu_->unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  void unlock() TAVRIN_RELEASE() {
    held_ = false;
    mu_->unlock();
  }

 private:
  M* const mu_;
  bool held_ = true;
};

// Holds a reader/writer mutex shared for its scope.
template <class M = SharedMutex>
class TAVRIN_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(M* mu) TAVRIN_ACQUIRE_SHARED(mu) : mu_(mu) {
    mu_->lock_shared();
  }
  ~ReaderLock() TAVRIN_RELEASE_GENERIC() { mu_->unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  M* const mu_;
};

// A condition variable bound to one Mutex. REQUIRES for both waits: that
// mutex held (the analysis cannot see through the binding, so the waits
// carry no attribute); they release it while waiting and hold it again when
// they return. Waits may return spuriously: callers test their condition in
// a loop.
class CondVar {
 public:
  explicit CondVar(Mutex* mu) : mu_(mu) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait() {
    std::unique_lock<std::mutex> lock(mu_->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // Waits for a notification or until `timeout` of real time has passed.
  void wait_for(std::chrono::nanoseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_->mu_, std::adopt_lock);
    cv_.wait_for(lock, timeout);
    lock.release();
  }
  void signal() { cv_.notify_one(); }
  void signal_all() { cv_.notify_all(); }

 private:
  Mutex* const mu_;
  std::condition_variable cv_;
};

}  // namespace tavrin
