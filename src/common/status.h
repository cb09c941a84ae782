// Status and Result: how the engine core reports failure. The core never
// throws; every fallible call returns one of these, and only src/boundary/
// turns them into JavaScript errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavrin {

enum class StatusCode : uint8_t {
  kOk = 0,
  kIoError,          // the operating system refused; os_error() holds errno
  kCorruption,       // bytes from disk or a buffer do not decode
  kInvalidArgument,  // the caller's input is wrong
  kNotFound,
  kFailedPrecondition,
};

// A status: OK, or a code with a message that names its context first.
// I/O messages read "<system text> (os error <errno>)".
class [[nodiscard]] Status {
 public:
  Status() = default;

  static Status ok() { return Status(); }
  static Status io_error(std::string message, int os_error = 0) {
    return Status(StatusCode::kIoError, std::move(message), os_error);
  }
  // The I/O error of errno `err`: "<strerror> (os error <err>)".
  static Status from_errno(int err);
  static Status corruption(std::string message) {
    return Status(StatusCode::kCorruption, std::move(message));
  }
  static Status invalid_argument(std::string message) {
    return Status(StatusCode::kInvalidArgument, std::move(message));
  }
  static Status not_found(std::string message) {
    return Status(StatusCode::kNotFound, std::move(message));
  }
  static Status failed_precondition(std::string message) {
    return Status(StatusCode::kFailedPrecondition, std::move(message));
  }
  // A status of any code (an error type's to_status()). REQUIRES: code is
  // not kOk.
  static Status make(StatusCode code, std::string message, int os_error = 0) {
    return Status(code, std::move(message), os_error);
  }

  bool is_ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  // errno of an I/O error from the system, 0 otherwise.
  int os_error() const { return os_error_; }
  const std::string& message() const { return message_; }

  // The same status (code and errno kept) with `prefix` put in front of its
  // message: how a caller adds its context to a failure it passes on.
  Status with_prefix(std::string_view prefix) const {
    Status s = *this;
    s.message_.insert(0, prefix);
    return s;
  }

 private:
  Status(StatusCode code, std::string message, int os_error = 0)
      : code_(code), os_error_(os_error), message_(std::move(message)) {}

  StatusCode code_ = StatusCode::kOk;
  int os_error_ = 0;
  std::string message_;
};

// A value or an error. E is Status unless a subsystem has an error type of
// its own (one whose kinds callers tell apart).
template <class T, class E = Status>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, E>);

 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool is_ok() const { return v_.index() == 0; }
  explicit operator bool() const { return is_ok(); }

  // REQUIRES: is_ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // REQUIRES: !is_ok().
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// The same result with `prefix` put in front of an error's message.
template <class T>
Result<T> with_prefix(Result<T> r, std::string_view prefix) {
  if (!r) return r.error().with_prefix(prefix);
  return r;
}

}  // namespace tavrin

// Early return for a failed Status-returning expression.
#define TAVRIN_RETURN_IF_ERROR(expr) \
  do {                               \
    ::tavrin::Status _st = (expr);   \
    if (!_st.is_ok()) return _st;    \
  } while (0)
