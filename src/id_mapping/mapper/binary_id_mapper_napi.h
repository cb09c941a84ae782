// The JavaScript class of the durable id mapper, for the bindings that take
// a NativeBinaryIdMapper as an argument.
#pragma once

#include "boundary/frame_napi.h"
#include "id_mapping/mapper/binary_id_mapper_class.h"

TAVRIN_DECLARE_CLASS(tavrin::id_mapping::BinaryIdMapperClass,
                     "NativeBinaryIdMapper", "NativeBinaryIdMapper");
