/*
 * Turns the errors of the lower stores into the mapper's own, keeping their text and, for the two
 * key-value kinds, the error object beside it.
 */
#include "id_mapping/mapper/id_store_errors.h"

namespace tavrin::id_mapping {

BinaryIdMapperError BinaryIdMapperError::kv(MmapKvError error) {
  // The text is taken here, before the next line moves the error away.
  BinaryIdMapperError e(Kind::kKv, error.message());
  e.kv_ = std::move(error);
  return e;
}

BinaryIdMapperError BinaryIdMapperError::shadow_page_kv(
    ShadowPageKvError error) {
  BinaryIdMapperError e(Kind::kShadowPageKv, error.message());
  e.shadow_ = std::move(error);
  return e;
}

BinaryIdMapperError BinaryIdMapperError::shadow_page_i2u(std::string text) {
  return BinaryIdMapperError(Kind::kShadowPageI2u, std::move(text));
}

BinaryIdMapperError BinaryIdMapperError::from_int_to_uuid(
    const ShadowPageI2uError& error) {
  switch (error.kind()) {
    case ShadowPageI2uError::Kind::kIo:
      return io(error.io_status());
    case ShadowPageI2uError::Kind::kBaseStore:
      // Dereferenced unchecked: an error of this kind must carry its base error.
      return *error.base_error();
    default:
      return shadow_page_i2u(error.message());
  }
}

}  // namespace tavrin::id_mapping
