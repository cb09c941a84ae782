// NativeGraphAdjacencyIndex: flush, compaction, attaching tables and the
// manifest methods of the serving trees, and their shadow forms.
#include <string>
#include <vector>

#include "boundary/path_napi.h"
#include "graph/adjacency/graph_adjacency_napi.h"

namespace tavrin::graph::binding {

using boundary::Call;
using boundary::Expected;
using Index = GraphAdjacencyIndex;

namespace {

// The members over (tree, id, level, path) that attach a stored file.
template <class Op>
napi_value attach_file(napi_env env, napi_callback_info info, Op op) {
  Call call(env, info, 4);
  Index* index = call.receiver<Index>();
  std::string tree = call.arg(0, boundary::read_string);
  std::string id = call.arg(1, boundary::read_string);
  uint32_t level = call.arg(2, boundary::read_u32);
  std::string path = call.arg(3, boundary::read_path);
  if (call.failed()) return call.throw_error();
  return call.finish_status(op(*index, tree, id, level, path));
}

// A flush result object, or null when nothing was flushed.
Expected<napi_value> flushed_to_js(napi_env env, const std::string& tree,
                                   std::optional<FlushResult> flushed) {
  if (!flushed) return boundary::js_null(env);
  return boundary::ObjectWriter(env)
      .set("treeName", boundary::js_string(env, tree))
      .set("sstableId", boundary::js_string(env, flushed->sstable_id))
      .set("data", boundary::js_buffer(env, std::move(flushed->data)))
      .set("level", boundary::js_u32(env, flushed->level))
      .set("entryCount", js_u32_limited(env, flushed->entry_count))
      .set("valueCount", js_u32_limited(env, flushed->value_count))
      .finish();
}

// The members over one tree name whose core call gives a Result, converted
// by `write`.
template <class Op, class Write>
napi_value on_tree(napi_env env, napi_callback_info info, Op op, Write write) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  std::string tree = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish(op(*index, tree), write);
}

}  // namespace

napi_value flush_tree_to_binary(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  std::string tree = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish(flushed_to_js(env, tree, index->flush_tree(tree)));
}

napi_value flush_shadow_tree_to_binary(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  std::string tree = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish(index->flush_shadow_tree(tree),
                     [&](napi_env e, std::optional<FlushResult> flushed) {
                       return flushed_to_js(e, tree, std::move(flushed));
                     });
}

napi_value register_shadow_mmap_sstable(napi_env env, napi_callback_info info) {
  return attach_file(
      env, info,
      [](Index& i, auto& tree, auto& id, uint32_t level, auto& path) {
        return i.register_shadow_mmap_sstable(tree, id, level, path);
      });
}

napi_value get_shadow_manifest_json(napi_env env, napi_callback_info info) {
  return on_tree(
      env, info,
      [](Index& i, const std::string& tree) {
        return i.shadow_manifest_json(tree);
      },
      [](napi_env e, const std::string& json) {
        return boundary::js_string(e, json);
      });
}

napi_value get_shadow_manifest_sstable_ids(napi_env env,
                                           napi_callback_info info) {
  return on_tree(
      env, info,
      [](Index& i, const std::string& tree) {
        return i.shadow_manifest_sstable_ids(tree);
      },
      boundary::js_string_array);
}

napi_value purge_unresident_shadow_manifest_entries(napi_env env,
                                                    napi_callback_info info) {
  return on_tree(
      env, info,
      [](Index& i, const std::string& tree) {
        return i.purge_unresident_shadow_manifest_entries(tree);
      },
      boundary::js_string_array);
}

napi_value shadow_mem_table_is_empty(napi_env env, napi_callback_info info) {
  return on_tree(
      env, info,
      [](Index& i, const std::string& tree) {
        return i.shadow_mem_table_is_empty(tree);
      },
      boundary::js_bool);
}

napi_value compact_tree_to_binary(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Index* index = call.receiver<Index>();
  std::string tree = call.arg(0, boundary::read_string);
  uint32_t level = call.arg(1, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  std::optional<CompactionResult> merged = index->compact_tree(tree, level);
  if (!merged) return call.finish(boundary::js_null(env));
  return call.finish(
      boundary::ObjectWriter(env)
          .set("treeName", boundary::js_string(env, tree))
          .set("newSstableId", boundary::js_string(env, merged->new_sstable_id))
          .set("data", boundary::js_buffer(env, std::move(merged->data)))
          .set("newLevel", boundary::js_u32(env, merged->new_level))
          .set("oldIds", boundary::js_string_array(env, merged->old_ids))
          .finish());
}

napi_value load_sstable_from_file(napi_env env, napi_callback_info info) {
  return attach_file(
      env, info,
      [](Index& i, auto& tree, auto& id, uint32_t level, auto& path) {
        return i.load_sstable_from_file(tree, id, level, path);
      });
}

napi_value register_mmap_sstable(napi_env env, napi_callback_info info) {
  return attach_file(
      env, info,
      [](Index& i, auto& tree, auto& id, uint32_t level, auto& path) {
        return i.register_mmap_sstable(tree, id, level, path);
      });
}

napi_value load_sstable_from_binary(napi_env env, napi_callback_info info) {
  Call call(env, info, 4);
  Index* index = call.receiver<Index>();
  std::string tree = call.arg(0, boundary::read_string);
  std::string id = call.arg(1, boundary::read_string);
  uint32_t level = call.arg(2, boundary::read_u32);
  boundary::BufferView data = call.arg(3, boundary::read_buffer);
  if (call.failed()) return call.throw_error();
  // The tree keeps its own copy: the caller may reuse the Buffer at once.
  std::vector<uint8_t> bytes(data.data, data.data + data.size);
  return call.finish_status(
      index->load_sstable_from_binary(tree, id, level, std::move(bytes)));
}

napi_value get_manifest_json(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  std::string tree = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_string(env, index->manifest_json(tree)));
}

napi_value load_manifest_json(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Index* index = call.receiver<Index>();
  std::string tree = call.arg(0, boundary::read_string);
  std::string json = call.arg(1, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish_status(index->load_manifest_json(tree, json));
}

napi_value get_manifest_sstable_ids(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  std::string tree = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish(
      boundary::js_string_array(env, index->manifest_sstable_ids(tree)));
}

napi_value get_manifest_sstable_level(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Index* index = call.receiver<Index>();
  std::string tree = call.arg(0, boundary::read_string);
  std::string id = call.arg(1, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish(
      boundary::js_optional_u32(env, index->manifest_sstable_level(tree, id)));
}

napi_value purge_unresident_manifest_entries(napi_env env,
                                             napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  std::string tree = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish(index->purge_unresident_manifest_entries(tree),
                     boundary::js_string_array);
}

napi_value mem_table_is_empty(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  std::string tree = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_bool(env, index->mem_table_is_empty(tree)));
}

napi_value needs_compaction(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Index* index = call.receiver<Index>();
  std::string tree = call.arg(0, boundary::read_string);
  uint32_t level = call.arg(1, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  return call.finish(
      boundary::js_bool(env, index->needs_compaction(tree, level)));
}

}  // namespace tavrin::graph::binding
