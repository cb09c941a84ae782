/*
 * Forks a child that runs the test's writer, and gives the parent the means to read its reports,
 * kill it and collect its exit status. The pipe carries raw bytes with no framing, so both ends
 * must agree on the type and order of the reports. Once wait() has reaped the child, its result is
 * kept and later calls return it.
 */
#include "support/crash_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace tavrin::testing {

bool ChildEnd::killed() const { return signaled && signal == SIGKILL; }

std::string ChildEnd::text() const {
  return signaled ? "killed by signal " + std::to_string(signal)
                  : "exited with " + std::to_string(code);
}

bool CrashChild::Reporter::send_bytes(const void* data, size_t size) {
  return ::write(fd_, data, size) == static_cast<ssize_t>(size);
}

CrashChild::CrashChild(const std::function<void(Reporter&)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[0]);
    Reporter reporter(fds[1]);
    body(reporter);
    ::_exit(0);
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    return;
  }
  // The parent has closed its copy of the write end by now. Were it open, reads would never see
  // the end of the pipe after the child died.
  read_fd_ = fds[0];
}

CrashChild::~CrashChild() {
  if (started() && !reaped_) (void)kill_and_wait();
  if (read_fd_ >= 0) ::close(read_fd_);
}

bool CrashChild::receive_bytes(void* out, size_t size) {
  auto* at = static_cast<char*>(out);
  size_t done = 0;
  // A pipe may hand over part of a report, so reading goes on until it is whole; if the pipe ends
  // midway, the result is false.
  while (done < size) {
    const ssize_t n = ::read(read_fd_, at + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string CrashChild::receive_rest() {
  std::string rest;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return rest;
    rest.append(buffer, static_cast<size_t>(n));
  }
}

void CrashChild::kill(std::chrono::microseconds delay) {
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  // After reaping, the system may give the pid to another process, which this signal would then
  // hit.
  if (started() && !reaped_) ::kill(pid_, SIGKILL);
}

ChildEnd CrashChild::wait() {
  if (!started() || reaped_) return end_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  end_.signaled = WIFSIGNALED(status);
  end_.signal = end_.signaled ? WTERMSIG(status) : 0;
  end_.code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  return end_;
}

ChildEnd CrashChild::kill_and_wait(std::chrono::microseconds delay) {
  kill(delay);
  return wait();
}

}  // namespace tavrin::testing
