// JavaScript class NativeLsmSnapshot: a read view handed out by
// NativeLsmEngine.takeSnapshot; no constructor of its own.
#include "boundary/convert_napi.h"
#include "boundary/registry_napi.h"
#include "metadata_index/lsm/lsm_engine_napi.h"

namespace tavrin::metadata_index::lsm::binding {
namespace {

using boundary::Call;

napi_value is_expired(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  auto* h = call.receiver<LsmSnapshotHandle>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_bool(env, h->snapshot->is_expired()));
}

napi_value sstable_count(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  auto* h = call.receiver<LsmSnapshotHandle>();
  if (call.failed()) return call.throw_error();
  const size_t n = h->snapshot->sstable_count();
  return call.finish(
      boundary::js_u32(env, n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n)));
}

napi_value read_posting_list(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  auto* h = call.receiver<LsmSnapshotHandle>();
  std::string field = call.arg(0, boundary::read_string);
  std::string value = call.arg(1, boundary::read_string);
  if (call.failed()) return call.throw_error();
  auto list = h->snapshot->read_posting_list(field, value);
  if (!list) {
    const LsmSnapshotError& e = list.error();
    call.fail(Status::io_error(e.expired ? "SnapshotExpired: " + e.text()
                                         : "snapshot read: " + e.text()));
    return call.throw_error();
  }
  return call.finish(js_posting_list(env, *list));
}

const boundary::ClassRegistration kSnapshotClass{
    boundary::ClassSpec::of<LsmSnapshotHandle>()
        .method<is_expired>("isExpired")
        .method<read_posting_list>("readPostingList")
        .method<sstable_count>("sstableCount")};

}  // namespace
}  // namespace tavrin::metadata_index::lsm::binding
