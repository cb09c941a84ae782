// Module function raiseOpenFileLimit.
#include "boundary/convert_napi.h"
#include "boundary/frame_napi.h"
#include "boundary/registry_napi.h"
#include "durable/open_file_limit.h"

namespace tavrin::durable::binding {
namespace {

using namespace ::tavrin::boundary;

// Takes no arguments and does not read its call frame.
napi_value raise_open_file_limit(napi_env env, napi_callback_info) {
  OpenFileLimitReport report = durable::raise_open_file_limit();
  ObjectWriter w(env);
  w.set("softBefore", js_u32(env, report.soft_before))
      .set("softAfter", js_u32(env, report.soft_after))
      .set("hard", js_u32(env, report.hard))
      .set("raised", js_bool(env, report.raised))
      .set("vmMaxMapCount", js_u32(env, report.vm_max_map_count));
  Expected<napi_value> result = w.finish();
  if (!result) {
    throw_boundary_error(env, result.error());
    return nullptr;
  }
  return *result;
}

const FunctionRegistration kFunctions[] = {
    register_function<raise_open_file_limit>("raiseOpenFileLimit"),
};

}  // namespace
}  // namespace tavrin::durable::binding
