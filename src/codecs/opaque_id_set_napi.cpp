// Module functions opaqueIdSetFromInts and opaqueIdSetToInts.
#include <optional>
#include <vector>

#include "boundary/convert_napi.h"
#include "boundary/frame_napi.h"
#include "boundary/registry_napi.h"
#include "codecs/opaque_id_set.h"

namespace tavrin::codecs::binding {
namespace {

using namespace ::tavrin::boundary;

napi_value opaque_id_set_from_ints(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  // Every element must be a BigInt; its range is judged after the id space.
  auto words = call.arg(0, [](napi_env e, napi_value v) {
    return read_array(e, v, read_bigint_word);
  });
  std::string id_space = call.arg(1, read_string);
  if (call.failed()) return call.throw_error();
  std::vector<uint64_t> ids(words.size());
  std::optional<size_t> first_out_of_range;
  for (size_t i = 0; i < words.size(); ++i) {
    if ((words[i].negative || !words[i].single_word) && !first_out_of_range)
      first_out_of_range = i;
    ids[i] = words[i].low;
  }
  auto bytes =
      codecs::opaque_id_set_from_ints(ids, id_space, first_out_of_range);
  if (!bytes) {
    call.fail(bytes.error());
    return call.throw_error();
  }
  return call.finish(js_buffer(env, std::move(*bytes)));
}

napi_value opaque_id_set_to_ints(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  BufferView buffer = call.arg(0, read_buffer);
  if (call.failed()) return call.throw_error();
  auto ints = codecs::opaque_id_set_to_ints(buffer.span(), kMaxArrayLength);
  if (!ints) {
    call.fail(ints.error());
    return call.throw_error();
  }
  return call.finish(js_bigint_u64_array(env, *ints));
}

const FunctionRegistration kFunctions[] = {
    register_function<opaque_id_set_to_ints>("opaqueIdSetToInts"),
    register_function<opaque_id_set_from_ints>("opaqueIdSetFromInts"),
};

}  // namespace
}  // namespace tavrin::codecs::binding
