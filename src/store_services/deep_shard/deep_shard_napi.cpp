// The deep-shard layout functions: convert and delegate to deep_shard.h.
#include <string>

#include "boundary/convert_napi.h"
#include "boundary/frame_napi.h"
#include "boundary/registry_napi.h"
#include "store_services/deep_shard/deep_shard.h"

namespace tavrin::store_services {
namespace {

using boundary::Call;

napi_value normalize_uuid_js(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  const std::string uuid = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish(deep_shard_normalize_uuid(uuid), boundary::js_string);
}

// (uuid, shardDepth) -> text, by `layout`.
template <Result<std::string> (*layout)(std::string_view, uint32_t)>
napi_value uuid_at_depth(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  const std::string uuid = call.arg(0, boundary::read_string);
  const uint32_t depth = call.arg(1, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  return call.finish(layout(uuid, depth), boundary::js_string);
}

// (shardDepth) -> number, by `answer`.
template <uint32_t (*answer)(uint32_t)>
napi_value depth_number(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  const uint32_t depth = call.arg(0, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_u32(env, answer(depth)));
}

const auto kPrefix =
    boundary::register_function<uuid_at_depth<deep_shard_prefix>>(
        "deepShardPrefix");
const auto kPrefixLen =
    boundary::register_function<depth_number<shard_prefix_length>>(
        "deepShardPrefixLen");
const auto kLayoutPath =
    boundary::register_function<uuid_at_depth<deep_shard_layout_path>>(
        "deepShardLayoutPath");
const auto kBucketCount =
    boundary::register_function<depth_number<shard_bucket_count>>(
        "deepShardBucketCount");
const auto kNormalize =
    boundary::register_function<normalize_uuid_js>("deepShardNormalizeUuid");

}  // namespace
}  // namespace tavrin::store_services
