// The deep-shard layout functions, bound to deep_shard.h.
#include "boundary/registry_napi.h"
#include "store_services/deep_shard/deep_shard.h"

namespace tavrin::store_services {
namespace {

// The registering calls run while these namespace-scope constants are initialised.
const auto kPrefix =
    boundary::register_function<&deep_shard_prefix>("deepShardPrefix");
// Bound directly to a function without an error path: an unsupported depth yields 0 here, while
// deepShardPrefix yields an error for it.
const auto kPrefixLen =
    boundary::register_function<&shard_prefix_length>("deepShardPrefixLen");
const auto kLayoutPath =
    boundary::register_function<&deep_shard_layout_path>("deepShardLayoutPath");
const auto kBucketCount =
    boundary::register_function<&shard_bucket_count>("deepShardBucketCount");
const auto kNormalize = boundary::register_function<&deep_shard_normalize_uuid>(
    "deepShardNormalizeUuid");

}  // namespace
}  // namespace tavrin::store_services
