// The errors of the id stores and of the id mapper, which wrap one another:
//   ShadowPageKvError  (uuid_to_int store)   wraps an MmapKvError
//   BinaryIdMapperError (id mapper)          wraps an MmapKvError or a
//                                            ShadowPageKvError
//   ShadowPageI2uError (int_to_uuid store)   wraps a BinaryIdMapperError
// Each renders as its kind's prefix followed by its payload's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "durable/shadow_store/store_error.h"
#include "id_mapping/id_stores.h"
#include "id_mapping/mmap_kv/mmap_kv_error.h"

namespace tavrin::id_mapping {

struct UuidToIntStoreNames {
  static constexpr std::string_view kName = "shadow_page_mmap_kv";
  using BaseError = MmapKvError;
};
// Error of the uuid_to_int store.
using ShadowPageKvError = StoreError<UuidToIntStoreNames>;

class BinaryIdMapperError;
struct IntToUuidStoreNames {
  static constexpr std::string_view kName = "shadow_page_i2u_store";
  using BaseError = BinaryIdMapperError;
};
// Error of the int_to_uuid store.
using ShadowPageI2uError = StoreError<IntToUuidStoreNames>;



// Error of every id-mapper operation and of the int_to_uuid base layer.
// Kind numbers are fixed.
class BinaryIdMapperError {
 public:
  enum class Kind : uint8_t {
    kIo = 0,
    kInvalidFile = 1,
    kKv = 2,
    kShadowPageKv = 3,
    kShadowPageI2u = 4,
    kIntOverflow = 5,
    kUuidLength = 6,
    kInvalidUuid = 7,
    kIntToUuidTooSmall = 8,
    kInconsistencyAtOpen = 9,
    kWriteBrake = 10,
    kTornAtOpen = 11,
    kRestoreRefused = 12,
  };

  static BinaryIdMapperError io(const Status& status);
  static BinaryIdMapperError invalid_file(std::string text);
  static BinaryIdMapperError kv(MmapKvError error);
  static BinaryIdMapperError shadow_page_kv(ShadowPageKvError error);
  // The display text of a ShadowPageI2uStore error.
  static BinaryIdMapperError shadow_page_i2u(std::string text);
  // `limit`: the largest mintable int.
  static BinaryIdMapperError int_overflow(uint64_t limit);
  static BinaryIdMapperError uuid_length(uint64_t length);
  static BinaryIdMapperError invalid_uuid(std::string text);
  static BinaryIdMapperError int_to_uuid_too_small(uint64_t value,
                                                   uint64_t slots);
  static BinaryIdMapperError inconsistency_at_open(std::string text);
  static BinaryIdMapperError write_brake(std::string text);
  static BinaryIdMapperError torn_at_open(std::string_view torn_class,
                                          std::string text);
  static BinaryIdMapperError restore_refused(std::string text);

  // How the mapper reports an int_to_uuid store error: its I/O kind as kIo,
  // its base-store kind unchanged, anything else as kShadowPageI2u text.
  static BinaryIdMapperError from_int_to_uuid(const ShadowPageI2uError& error);

  Kind kind() const { return kind_; }
  // The payload text of text kinds (and the rendered numbers of the others).
  const std::string& detail() const { return detail_; }
  const std::string& torn_class() const { return torn_class_; }
  int os_error() const { return os_error_; }
  const MmapKvError* kv_error() const { return kv_ ? &*kv_ : nullptr; }
  const ShadowPageKvError* shadow_page_kv_error() const {
    return shadow_ ? &*shadow_ : nullptr;
  }
  std::string message() const;

 private:
  BinaryIdMapperError(Kind kind, std::string detail)
      : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::string torn_class_;
  std::string second_;  // the slot count of kIntToUuidTooSmall
  std::optional<MmapKvError> kv_;
  std::optional<ShadowPageKvError> shadow_;
  int os_error_ = 0;
};

}  // namespace tavrin::id_mapping
