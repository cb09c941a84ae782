// Error<Traits>: the shape of a subsystem's error type. An error is a kind
// (an enum the callers switch on), its arguments (texts; the first is the
// detail most kinds carry), the system's errno when the operating system
// refused, and optionally the Status of the failure it wraps.
//
// Each subsystem states its texts once, in a table indexed by kind:
//
//   struct PointerFileErrorTraits {
//     enum class Kind : uint8_t { kIo = 0, kTorn = 1 };
//     static constexpr ErrorText<Kind> kTexts[] = {
//         {Kind::kIo, StatusCode::kIoError, "i/o: {0}"},
//         {Kind::kTorn, StatusCode::kCorruption, "torn ({1}): {0}"},
//     };
//   };
//   class PointerFileError : public Error<PointerFileErrorTraits> { ... };
//
// "{N}" in a text is argument N (empty when absent). An error with a cause
// renders its own text, then ": " and the cause's message. Errors are plain
// values; the cause is shared between copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/status.h"

namespace tavrin {

// One kind's rendering: the Status code the kind becomes and its text. A
// code of kOk means "the code of the cause" (kFailedPrecondition without
// one).
template <class Kind>
struct ErrorText {
  Kind kind;
  StatusCode code;
  std::string_view format;
};

// `format` with each "{N}" replaced by args[N] (empty past the end).
std::string format_error_text(std::string_view format,
                              std::span<const std::string> args);

// True when `texts` lists every kind once, in enum order from 0.
template <class Kind, size_t N>
constexpr bool error_texts_in_kind_order(const ErrorText<Kind> (&texts)[N]) {
  for (size_t i = 0; i < N; ++i)
    if (static_cast<size_t>(texts[i].kind) != i) return false;
  return true;
}

template <class Traits>
class Error {
 public:
  using Kind = typename Traits::Kind;
  static_assert(error_texts_in_kind_order(Traits::kTexts),
                "an error text table lists its kinds in enum order");

  explicit Error(Kind kind) : kind_(kind) {}
  // An error of `kind` with its arguments in slot order.
  template <class... Texts>
    requires(std::is_constructible_v<std::string, Texts> && ...)
  Error(Kind kind, Texts&&... args) : kind_(kind) {
    args_.reserve(sizeof...(Texts));
    (args_.emplace_back(std::forward<Texts>(args)), ...);
  }

  // An error of `kind` whose detail is `status`'s message and whose errno is
  // the status's (an "i/o: <system text>" kind, say).
  static Error from_status(Kind kind, const Status& status) {
    Error e(kind, status.message());
    e.os_error_ = status.os_error();
    return e;
  }

  Kind kind() const { return kind_; }
  // Argument 0: the payload text of most kinds.
  const std::string& detail() const { return arg(0); }
  // Argument `i`, or an empty text.
  const std::string& arg(size_t i) const {
    static const std::string kEmpty;
    return i < args_.size() ? args_[i] : kEmpty;
  }
  // Argument `i` of an error of kind `k`, an empty text for other kinds.
  const std::string& arg_of(Kind k, size_t i) const {
    return kind_ == k ? arg(i) : arg(SIZE_MAX);
  }
  // The errno of a refusal by the operating system (this error's own, else
  // its cause's), 0 otherwise.
  int os_error() const {
    if (os_error_ != 0) return os_error_;
    return cause_ ? cause_->os_error() : 0;
  }
  // The failure this error wraps, nullptr without one.
  const Status* cause() const { return cause_.get(); }

  Error& set_os_error(int os_error) {
    os_error_ = os_error;
    return *this;
  }
  Error& set_cause(Status cause) {
    cause_ = std::make_shared<const Status>(std::move(cause));
    return *this;
  }

  // The kind's text with the arguments filled in, then ": <cause>".
  std::string message() const {
    std::string text = format_error_text(entry().format, args_);
    if (cause_) {
      text += ": ";
      text += cause_->message();
    }
    return text;
  }

  // The Status carrying message(), the kind's code and os_error().
  Status to_status() const {
    StatusCode code = entry().code;
    if (code == StatusCode::kOk)
      code = cause_ ? cause_->code() : StatusCode::kFailedPrecondition;
    return Status::make(code, message(), os_error());
  }

 private:
  const ErrorText<Kind>& entry() const {
    return Traits::kTexts[static_cast<size_t>(kind_)];
  }

  Kind kind_;
  std::vector<std::string> args_;
  int os_error_ = 0;
  std::shared_ptr<const Status> cause_;
};

}  // namespace tavrin
