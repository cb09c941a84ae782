// The JavaScript class NativeMetadataIndex, for the bindings that take one
// as an argument.
#pragma once

#include "boundary/frame_napi.h"
#include "metadata_index/metadata_index.h"

TAVRIN_DECLARE_CLASS(tavrin::metadata_index::MetadataIndex,
                     "NativeMetadataIndex", "NativeMetadataIndex");
