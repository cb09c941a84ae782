// The errors of the id stores and of the id mapper. Each layer wraps the
// errors of the layers below it, never one above:
//   MmapKvError         (MKV1 file)             mmap_kv/mmap_kv_error.h
//   IdError             (int_to_uuid base file,  id_error.h
//                        store writes and mints)
//   ShadowPageKvError   (uuid_to_int store)      wraps an MmapKvError
//   ShadowPageI2uError  (int_to_uuid store)      wraps an IdError
//   BinaryIdMapperError (id mapper)              an IdError, with the
//                        MmapKvError or ShadowPageKvError it wraps
// Each renders as its kind's prefix followed by its payload's text, so the
// prefixes compose where the layers meet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "id_mapping/id_error.h"
#include "id_mapping/mmap_kv/mmap_kv_error.h"

namespace tavrin::id_mapping {

// Error of every id-mapper operation: an IdError of any kind, with the
// lower layer's error beside it for kKv and kShadowPageKv.
class BinaryIdMapperError : public IdError {
 public:
  // An error of the layers below, as the mapper reports it.
  BinaryIdMapperError(IdError error)  // NOLINT: implicit on purpose
      : IdError(std::move(error)) {}

  static BinaryIdMapperError io(const Status& status) {
    return IdError::io(status);
  }
  static BinaryIdMapperError invalid_file(std::string text) {
    return IdError::invalid_file(std::move(text));
  }
  static BinaryIdMapperError kv(MmapKvError error);
  static BinaryIdMapperError shadow_page_kv(ShadowPageKvError error);
  // The display text of a ShadowPageI2uStore error.
  static BinaryIdMapperError shadow_page_i2u(std::string text);
  static BinaryIdMapperError int_overflow(uint64_t limit) {
    return IdError::int_overflow(limit);
  }
  static BinaryIdMapperError uuid_length(uint64_t length) {
    return IdError::uuid_length(length);
  }
  static BinaryIdMapperError invalid_uuid(std::string text) {
    return IdError::invalid_uuid(std::move(text));
  }
  static BinaryIdMapperError int_to_uuid_too_small(uint64_t value,
                                                   uint64_t slots) {
    return IdError::int_to_uuid_too_small(value, slots);
  }
  static BinaryIdMapperError inconsistency_at_open(std::string text) {
    return IdError::inconsistency_at_open(std::move(text));
  }
  static BinaryIdMapperError write_brake(std::string text) {
    return IdError::write_brake(std::move(text));
  }
  static BinaryIdMapperError torn_at_open(std::string_view torn_class,
                                          std::string text) {
    return IdError::torn_at_open(torn_class, std::move(text));
  }
  static BinaryIdMapperError restore_refused(std::string text) {
    return IdError::restore_refused(std::move(text));
  }

  // How the mapper reports an int_to_uuid store error: its I/O kind as kIo,
  // its base-store error unchanged, anything else as kShadowPageI2u text.
  static BinaryIdMapperError from_int_to_uuid(const ShadowPageI2uError& error);

  const MmapKvError* kv_error() const { return kv_ ? &*kv_ : nullptr; }
  const ShadowPageKvError* shadow_page_kv_error() const {
    return shadow_ ? &*shadow_ : nullptr;
  }

 private:
  BinaryIdMapperError(Kind kind, std::string detail)
      : IdError(kind, std::move(detail)) {}

  std::optional<MmapKvError> kv_;
  std::optional<ShadowPageKvError> shadow_;
};

}  // namespace tavrin::id_mapping
