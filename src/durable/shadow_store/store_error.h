// StoreError: the error of one shadow-page store. One kind enum and one
// rendering for every store; a store names itself through `Names`:
//
//   struct Names {
//     static constexpr std::string_view kName = "<store>";  // the prefix
//     using BaseError = ...;  // its base file's error (message(), os_error())
//   };
//
// message() is "<store> <kind words>: <detail>", e.g. "shadow_page_mmap_kv
// I/O: ...". A kBaseStore error keeps the base layer's error beside its text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/status.h"

namespace tavrin::durable::shadow_store {

template <class Names>
class StoreError {
 public:
  using BaseError = typename Names::BaseError;
  // Kind order is fixed.
  enum class Kind : uint8_t {
    kIo = 0,           // the directory, a listing, an existence probe
    kHeadPointer = 1,  // reading, recovering or writing "head"
    kDeltaLog = 2,     // opening the delta log, a failed append
    kBaseStore = 3,    // the base file
    kInvariant = 4,    // a broken precondition or head content
  };

  static StoreError io(const Status& status) {
    StoreError e(Kind::kIo, status.message());
    e.io_ = status;
    return e;
  }
  // `text`: the pointer-file or rotating-log error's display text.
  static StoreError head_pointer(std::string text) {
    return StoreError(Kind::kHeadPointer, std::move(text));
  }
  static StoreError delta_log(std::string text) {
    return StoreError(Kind::kDeltaLog, std::move(text));
  }
  static StoreError base_store(BaseError error) {
    StoreError e(Kind::kBaseStore, error.message());
    e.base_ = std::move(error);
    return e;
  }
  static StoreError invariant(std::string text) {
    return StoreError(Kind::kInvariant, std::move(text));
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The status of a kIo error (OK for the other kinds).
  const Status& io_status() const { return io_; }
  // The system's error number of a kIo or kBaseStore error, else 0.
  int os_error() const { return base_ ? base_->os_error() : io_.os_error(); }
  // The base layer's error of a kBaseStore error, nullptr otherwise.
  const BaseError* base_error() const { return base_ ? &*base_ : nullptr; }
  std::string message() const {
    return std::string(Names::kName) + " " + kind_words() + ": " + detail_;
  }

 private:
  StoreError(Kind kind, std::string detail)
      : kind_(kind), detail_(std::move(detail)) {}

  const char* kind_words() const {
    switch (kind_) {
      case Kind::kIo:
        return "I/O";
      case Kind::kHeadPointer:
        return "head pointer";
      case Kind::kDeltaLog:
        return "delta log";
      case Kind::kBaseStore:
        return "base store";
      case Kind::kInvariant:
        return "invariant";
    }
    return "";
  }

  Kind kind_;
  std::string detail_;
  Status io_;
  std::optional<BaseError> base_;
};

}  // namespace tavrin::durable::shadow_store
