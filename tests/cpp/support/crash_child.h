// A writer run in a child process that the test kills with SIGKILL (or lets
// exit), so that a store can be reopened from what a crash left on disk.
//
// The child reports progress to the parent over a pipe (send() in the child,
// receive() in the parent) or through shared memory (SharedBlock). The
// parent reads the pipe to its end once the child is gone, so every report
// sent before the kill is seen.
#pragma once

#include <sys/mman.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

namespace tavrin::testing {

// How a child process ended.
struct ChildEnd {
  bool signaled = false;
  int signal = 0;  // when signaled
  int code = 0;    // the exit status otherwise

  bool killed() const;  // by SIGKILL
  bool exited(int expected_code) const {
    return !signaled && code == expected_code;
  }
  std::string text() const;  // "exited with 3", "killed by signal 9"
};

class CrashChild {
 public:
  // The child's end of the pipe.
  class Reporter {
   public:
    explicit Reporter(int fd) : fd_(fd) {}
    // Writes one report; false when the parent is gone.
    template <class T>
    bool send(const T& value) {
      static_assert(std::is_trivially_copyable_v<T>);
      return send_bytes(&value, sizeof value);
    }
    bool send_bytes(const void* data, size_t size);

   private:
    int fd_;
  };

  // Forks. The child runs `body` and exits 0 when it returns (bodies exit
  // with their own codes on errors); it never returns into the test.
  explicit CrashChild(const std::function<void(Reporter&)>& body);
  // Kills and reaps a child still running, so a failed assertion leaves no
  // process behind.
  ~CrashChild();
  CrashChild(const CrashChild&) = delete;
  CrashChild& operator=(const CrashChild&) = delete;

  bool started() const { return pid_ > 0; }

  // Reads one report of exactly sizeof(T) bytes, waiting for it; false at the
  // end of the pipe (the child is gone and everything it sent was read).
  template <class T>
  bool receive(T* out) {
    static_assert(std::is_trivially_copyable_v<T>);
    return receive_bytes(out, sizeof *out);
  }
  bool receive_bytes(void* out, size_t size);
  // Reads everything left in the pipe (waits for the child to be gone).
  std::string receive_rest();

  // SIGKILL, after `delay` when one is given.
  void kill(std::chrono::microseconds delay = {});
  // Waits for the child to end (once; later calls return the same).
  ChildEnd wait();
  // kill(delay), then wait().
  ChildEnd kill_and_wait(std::chrono::microseconds delay = {});

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
  bool reaped_ = false;
  ChildEnd end_;
};

// A T in memory shared with children forked after it is made (an anonymous
// shared mapping); unmapped when it dies.
template <class T>
class SharedBlock {
 public:
  template <class... Args>
  explicit SharedBlock(Args&&... args) {
    void* p = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    value_ = new (p) T{std::forward<Args>(args)...};
  }
  ~SharedBlock() {
    value_->~T();
    ::munmap(value_, sizeof(T));
  }
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;

  T* get() const { return value_; }
  T* operator->() const { return value_; }
  T& operator*() const { return *value_; }

 private:
  T* value_;
};

}  // namespace tavrin::testing
