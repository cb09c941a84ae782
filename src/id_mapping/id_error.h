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

#include "common/status.h"
#include "durable/shadow_store/store_error.h"
#include "id_mapping/id_stores.h"
#include "id_mapping/mmap_kv/mmap_kv_error.h"

namespace tavrin::id_mapping {

class IdError {
 public:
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

  static IdError io(const Status& status);
  static IdError invalid_file(std::string text);
  // `limit`: the largest mintable int.
  static IdError int_overflow(uint64_t limit);
  static IdError uuid_length(uint64_t length);
  static IdError invalid_uuid(std::string text);
  static IdError int_to_uuid_too_small(uint64_t value, uint64_t slots);
  static IdError inconsistency_at_open(std::string text);
  static IdError write_brake(std::string text);
  static IdError torn_at_open(std::string_view torn_class, std::string text);
  static IdError restore_refused(std::string text);

  Kind kind() const { return kind_; }
  // The payload text of text kinds (and the rendered numbers of the others).
  const std::string& detail() const { return detail_; }
  // The torn class of a kTornAtOpen error, empty otherwise.
  const std::string& torn_class() const { return torn_class_; }
  int os_error() const { return os_error_; }
  std::string message() const;

 protected:
  IdError(Kind kind, std::string detail)
      : kind_(kind), detail_(std::move(detail)) {}

 private:
  Kind kind_;
  std::string detail_;
  std::string torn_class_;
  std::string second_;  // the slot count of kIntToUuidTooSmall
  int os_error_ = 0;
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
