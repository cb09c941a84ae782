// The errors of the id mapping layers below the mapper (see
// mapper/id_store_errors.h for how the layers wrap one another).
//
// IdError: the error of the id mapping layers below the mapper (the
// int_to_uuid base file and the int_to_uuid store's writes and mints), with
// the kind numbers and renderings that the mapper's BinaryIdMapperError
// (mapper/id_store_errors.h) carries on unchanged: the mapper's error is an
// IdError with the store errors it wraps beside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/status.h"
#include "durable/shadow_store/store_error.h"
#include "id_mapping/id_stores.h"
#include "id_mapping/mmap_kv/mmap_kv_error.h"

namespace tavrin::id_mapping {

struct IdErrorTraits {
  // Kind numbers are fixed.
  enum class Kind : uint8_t {
    kIo = 0,
    kInvalidFile = 1,
    kKv = 2,             // the mapper's: an MKV1 error
    kShadowPageKv = 3,   // the mapper's: a uuid_to_int store error
    kShadowPageI2u = 4,  // the mapper's: an int_to_uuid store error's text
    kIntOverflow = 5,
    kUuidLength = 6,
    kInvalidUuid = 7,
    kIntToUuidTooSmall = 8,
    kInconsistencyAtOpen = 9,
    kWriteBrake = 10,
    kTornAtOpen = 11,
    kRestoreRefused = 12,
  };
  static constexpr ErrorText<Kind> kTexts[] = {
      {Kind::kIo, StatusCode::kIoError, "i/o: {0}"},
      {Kind::kInvalidFile, StatusCode::kCorruption, "invalid file: {0}"},
      {Kind::kKv, StatusCode::kFailedPrecondition, "kv: {0}"},
      {Kind::kShadowPageKv, StatusCode::kFailedPrecondition,
       "shadow-page kv: {0}"},
      {Kind::kShadowPageI2u, StatusCode::kFailedPrecondition,
       "shadow-page i2u: {0}"},
      {Kind::kIntOverflow, StatusCode::kFailedPrecondition,
       "int overflow: assigned more than {0} ints"},
      {Kind::kUuidLength, StatusCode::kInvalidArgument,
       "uuid bytes must be exactly 16 (got {0})"},
      {Kind::kInvalidUuid, StatusCode::kInvalidArgument,
       "invalid UUID string {0}: expected 32 hex digits (hyphens optional)"},
      {Kind::kIntToUuidTooSmall, StatusCode::kCorruption,
       "int_to_uuid file too small to hold int {0}: file has {1} slots"},
      {Kind::kInconsistencyAtOpen, StatusCode::kCorruption,
       "inconsistency at open: {0}"},
      {Kind::kWriteBrake, StatusCode::kFailedPrecondition,
       "id-mapper write brake: {0}"},
      {Kind::kTornAtOpen, StatusCode::kCorruption, "torn at open ({1}): {0}"},
      {Kind::kRestoreRefused, StatusCode::kFailedPrecondition,
       "id-mapper restore refused: {0}"},
  };
};

// detail() is the payload text of text kinds (and the rendered number of
// the others).
class IdError : public Error<IdErrorTraits> {
 public:
  using Error::Error;

  static IdError io(const Status& status) {
    return IdError(from_status(Kind::kIo, status));
  }
  static IdError invalid_file(std::string text) {
    return IdError(Kind::kInvalidFile, std::move(text));
  }
  // `limit`: the largest mintable int.
  static IdError int_overflow(uint64_t limit) {
    return IdError(Kind::kIntOverflow, std::to_string(limit));
  }
  static IdError uuid_length(uint64_t length) {
    return IdError(Kind::kUuidLength, std::to_string(length));
  }
  static IdError invalid_uuid(std::string text) {
    return IdError(Kind::kInvalidUuid, std::move(text));
  }
  static IdError int_to_uuid_too_small(uint64_t value, uint64_t slots) {
    return IdError(Kind::kIntToUuidTooSmall, std::to_string(value),
                   std::to_string(slots));
  }
  static IdError inconsistency_at_open(std::string text) {
    return IdError(Kind::kInconsistencyAtOpen, std::move(text));
  }
  static IdError write_brake(std::string text) {
    return IdError(Kind::kWriteBrake, std::move(text));
  }
  static IdError torn_at_open(std::string_view torn_class, std::string text) {
    return IdError(Kind::kTornAtOpen, std::move(text),
                   std::string(torn_class));
  }
  static IdError restore_refused(std::string text) {
    return IdError(Kind::kRestoreRefused, std::move(text));
  }

  // The torn class of a kTornAtOpen error, empty otherwise.
  const std::string& torn_class() const {
    return arg_of(Kind::kTornAtOpen, 1);
  }

 private:
  explicit IdError(Error error) : Error(std::move(error)) {}
};

struct UuidToIntStoreNames {
  static constexpr std::string_view kName = "shadow_page_mmap_kv";
  using BaseError = MmapKvError;
};
// Error of the uuid_to_int store.
using ShadowPageKvError = StoreError<UuidToIntStoreNames>;

struct IntToUuidStoreNames {
  static constexpr std::string_view kName = "shadow_page_i2u_store";
  using BaseError = IdError;
};
// Error of the int_to_uuid store.
using ShadowPageI2uError = StoreError<IntToUuidStoreNames>;

}  // namespace tavrin::id_mapping
