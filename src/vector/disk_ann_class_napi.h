// The JavaScript class of DiskAnnIndex, for every binding file that wraps
// or unwraps one.
#pragma once

#include "boundary/frame_napi.h"
#include "vector/disk_ann_index.h"

TAVRIN_DECLARE_CLASS(tavrin::vector::DiskAnnIndex, "NativeDiskAnn",
                     "NativeDiskANN");
