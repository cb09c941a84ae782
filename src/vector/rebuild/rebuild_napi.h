// The two rebuild factories of NativeDiskAnn (registered with its class).
#pragma once

#include <node_api.h>

namespace tavrin::vector {

// NativeDiskAnn.rebuildFromExisting(params): the new instance.
napi_value rebuild_from_existing_js(napi_env env, napi_callback_info info);
// NativeDiskAnn.rebuildFromExistingAsync(params): reads and validates at
// once (throwing), then a promise of the new instance; the rebuild and the
// opening of its result run on a worker of the host.
napi_value rebuild_from_existing_async_js(napi_env env,
                                          napi_callback_info info);

}  // namespace tavrin::vector
