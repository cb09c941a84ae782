// The three JavaScript classes of the durable id mapper, shared by their
// binding files: NativeBinaryIdMapper (binary_id_mapper_napi.cpp, with the
// members of binary_id_mapper_pins_napi.cpp and
// binary_id_mapper_housekeeping_napi.cpp), NativeBinaryIdMapperPin and
// NativeBinaryIdMapperIter (binary_id_mapper_pins_napi.cpp).
#pragma once

#include <node_api.h>

#include <optional>

#include "boundary/convert_napi.h"
#include "boundary/frame_napi.h"
#include "id_mapping/mapper/binary_id_mapper_class.h"
#include "id_mapping/mapper/binary_id_mapper_iter.h"

TAVRIN_DECLARE_CLASS(tavrin::id_mapping::BinaryIdMapperClass,
                     "NativeBinaryIdMapper", "NativeBinaryIdMapper");
TAVRIN_DECLARE_CLASS(tavrin::id_mapping::MapperPin, "NativeBinaryIdMapperPin",
                     "NativeBinaryIdMapperPin");
TAVRIN_DECLARE_CLASS(tavrin::id_mapping::BinaryIdMapperIter,
                     "NativeBinaryIdMapperIter", "NativeBinaryIdMapperIter");

namespace tavrin::id_mapping::binding {

// A 16-byte UUID as a new Buffer, or null.
boundary::Expected<napi_value> js_optional_uuid(
    napi_env env, const std::optional<UuidBytes>& uuid);

// Members of NativeBinaryIdMapper defined beside the pin and iterator
// classes.
napi_value current_generation(napi_env env, napi_callback_info info);
napi_value min_pinned_generation(napi_env env, napi_callback_info info);
napi_value pin(napi_env env, napi_callback_info info);
napi_value get_int_at_generation(napi_env env, napi_callback_info info);
napi_value get_int_at_generation_big(napi_env env, napi_callback_info info);
napi_value get_uuid_at_generation(napi_env env, napi_callback_info info);
napi_value get_uuid_at_generation_big(napi_env env, napi_callback_info info);
napi_value iterator(napi_env env, napi_callback_info info);

// Members of NativeBinaryIdMapper for its housekeeping.
napi_value maintain(napi_env env, napi_callback_info info);
napi_value maintenance_status(napi_env env, napi_callback_info info);
napi_value trim_arenas(napi_env env, napi_callback_info info);
napi_value diagnostics(napi_env env, napi_callback_info info);

}  // namespace tavrin::id_mapping::binding
