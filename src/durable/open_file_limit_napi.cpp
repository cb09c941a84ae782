// Module function raiseOpenFileLimit.
#include "boundary/registry_napi.h"
#include "durable/open_file_limit.h"

namespace tavrin::durable::binding {
namespace {

using namespace ::tavrin::boundary;

// The chain follows the field order of the report; the property names are what scripts read, so
// renaming one breaks them.
Expected<napi_value> report_to_js(napi_env env,
                                  const OpenFileLimitReport& report) {
  ObjectWriter w(env);
  w.set("softBefore", js_u32(env, report.soft_before))
      .set("softAfter", js_u32(env, report.soft_after))
      .set("hard", js_u32(env, report.hard))
      .set("raised", js_bool(env, report.raised))
      .set("vmMaxMapCount", js_u32(env, report.vm_max_map_count));
  return w.finish();
}

// Pairs the call with its converter as template arguments, so a report type that report_to_js
// cannot take fails to compile.
const FunctionRegistration kFunctions[] = {
    register_function<raise_open_file_limit, report_to_js>(
        "raiseOpenFileLimit"),
};

}  // namespace
}  // namespace tavrin::durable::binding
