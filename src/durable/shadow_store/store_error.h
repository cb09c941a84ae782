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

#include "common/error.h"
#include "common/status.h"

namespace tavrin::durable::shadow_store {

struct StoreErrorTraits {
  // Kind order is fixed.
  enum class Kind : uint8_t {
    kIo = 0,           // the directory, a listing, an existence probe
    kHeadPointer = 1,  // reading, recovering or writing "head"
    kDeltaLog = 2,     // opening the delta log, a failed append
    kBaseStore = 3,    // the base file
    kInvariant = 4,    // a broken precondition or head content
  };
  // {0} is the detail, {1} the store's name.
  static constexpr ErrorText<Kind> kTexts[] = {
      {Kind::kIo, StatusCode::kIoError, "{1} I/O: {0}"},
      {Kind::kHeadPointer, StatusCode::kCorruption, "{1} head pointer: {0}"},
      {Kind::kDeltaLog, StatusCode::kCorruption, "{1} delta log: {0}"},
      {Kind::kBaseStore, StatusCode::kFailedPrecondition,
       "{1} base store: {0}"},
      {Kind::kInvariant, StatusCode::kCorruption, "{1} invariant: {0}"},
  };
};

template <class Names>
class StoreError : public Error<StoreErrorTraits> {
 public:
  using BaseError = typename Names::BaseError;

  static StoreError io(const Status& status) {
    StoreError e(Kind::kIo, status.message());
    e.set_os_error(status.os_error());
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
    e.set_os_error(error.os_error());
    e.base_ = std::move(error);
    return e;
  }
  static StoreError invariant(std::string text) {
    return StoreError(Kind::kInvariant, std::move(text));
  }

  // The failure of a kIo error as an I/O status (its text and errno).
  Status io_status() const { return Status::io_error(detail(), os_error()); }
  // The base layer's error of a kBaseStore error, nullptr otherwise.
  const BaseError* base_error() const { return base_ ? &*base_ : nullptr; }

 private:
  StoreError(Kind kind, std::string detail)
      : Error(kind, std::move(detail), std::string(Names::kName)) {}

  std::optional<BaseError> base_;
};

}  // namespace tavrin::durable::shadow_store
