// NativeGraphAdjacencyIndex: flush, compaction, attaching tables and the
// manifest methods of the serving trees, and their shadow forms.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "boundary/path_napi.h"
#include "boundary/registry_napi.h"
#include "graph/adjacency/graph_adjacency_class_napi.h"

namespace tavrin::graph {
namespace {

using boundary::Expected;
using boundary::Path;
// Tree names and table ids are keys: a lone surrogate is refused.
using Text = boundary::WellFormedString;
using Index = GraphAdjacencyIndex;

// A result of one tree, with the tree's name and, when the image went
// straight into a Buffer, that Buffer.
template <class R>
struct OfTree {
  std::string tree;
  R result;
  napi_value image = nullptr;  // null: the image is result.data
};

template <class R>
std::optional<OfTree<R>> of_tree(std::string tree, std::optional<R> result) {
  if (!result) return std::nullopt;
  return OfTree<R>{std::move(tree), std::move(*result)};
}

// A table image as a Buffer that JavaScript owns: the engine keeps no copy,
// and the Buffer's bytes are freed on the collection that finds it
// unreachable. An external Buffer would hold the image until a later turn
// of the event loop, so a host that flushes in a synchronous loop would
// keep every image it ever stored.
Expected<napi_value> image_to_js(napi_env env, const std::string& image) {
  return boundary::js_buffer_copy(env, image.data(), image.size());
}

// The image of a flush or compaction written straight into such a Buffer,
// created in the call's environment once the image's size is known.
class BufferSink final : public ImageSink {
 public:
  explicit BufferSink(napi_env env) : env_(env) {}
  std::span<uint8_t> bytes_for(size_t size) override {
    uint8_t* data = nullptr;
    auto buffer = boundary::js_new_buffer(env_, size, &data);
    if (!buffer) {
      error_ = std::move(buffer).error();
      return {};
    }
    buffer_ = *buffer;
    return {data, size};
  }
  // The result with its Buffer, nothing when there was no result, or the
  // Buffer's failure.
  template <class R>
  Expected<std::optional<OfTree<R>>> finish(std::string tree,
                                            std::optional<R> result) {
    if (error_) return std::move(*error_);
    auto out = of_tree(std::move(tree), std::move(result));
    if (out) out->image = buffer_;
    return out;
  }

 private:
  napi_env env_;
  napi_value buffer_ = nullptr;
  std::optional<boundary::BoundaryError> error_;
};

// A tree name, with the environment of the call that reads it (where a
// BufferSink makes its Buffer).
struct TreeInCall {
  napi_env env = nullptr;
  std::string name;
};
Expected<TreeInCall> read_tree_in_call(napi_env env, napi_value value) {
  auto name = boundary::read_well_formed_string(env, value);
  if (!name) return std::move(name).error();
  return TreeInCall{env, std::move(*name)};
}
using TreeArg = boundary::Arg<read_tree_in_call>;

template <class R>
Expected<napi_value> image_of(napi_env env, const OfTree<R>& r) {
  if (r.image != nullptr) return r.image;
  return image_to_js(env, r.result.data);
}

Expected<napi_value> flushed_to_js(napi_env env, OfTree<FlushResult>&& f) {
  return boundary::ObjectWriter(env)
      .set("treeName", boundary::js_string(env, f.tree))
      .set("sstableId", boundary::js_string(env, f.result.sstable_id))
      .set("data", image_of(env, f))
      .set("level", boundary::js_u32(env, f.result.level))
      .set("entryCount", boundary::js_u32_saturating(env, f.result.entry_count))
      .set("valueCount", boundary::js_u32_saturating(env, f.result.value_count))
      .finish();
}

Expected<napi_value> compacted_to_js(napi_env env,
                                     OfTree<CompactionResult>&& c) {
  return boundary::ObjectWriter(env)
      .set("treeName", boundary::js_string(env, c.tree))
      .set("newSstableId", boundary::js_string(env, c.result.new_sstable_id))
      .set("data", image_of(env, c))
      .set("newLevel", boundary::js_u32(env, c.result.new_level))
      .set("oldIds", boundary::js_string_array(env, c.result.old_ids))
      .finish();
}

Result<std::optional<OfTree<FlushResult>>> flush_shadow_tree(
    Index& index, Text tree) {
  auto flushed = index.flush_shadow_tree(*tree);
  if (!flushed) return flushed.error();
  return of_tree(std::move(*tree), std::move(*flushed));
}

// The members over (tree, id, level, path) that attach a stored file.
template <Status (Index::*kAttach)(std::string_view, const std::string&,
                                   uint32_t, const std::string&)>
Status attach_file(Index& index, const Text& tree, const Text& id,
                   uint32_t level, Path path) {
  return (index.*kAttach)(*tree, *id, level, *path);
}

const boundary::ClassMembers kTableMembers{
    boundary::ClassSpec::of<Index>()
        .method<[](Index& i, TreeArg tree) {
          BufferSink sink(tree->env);
          auto flushed = i.flush_tree(tree->name, &sink);
          return sink.finish(std::move(tree->name), std::move(flushed));
        },
                flushed_to_js>("flushTreeToBinary")
        .method<[](Index& i, TreeArg tree, uint32_t level) {
          BufferSink sink(tree->env);
          auto merged = i.compact_tree(tree->name, level, &sink);
          return sink.finish(std::move(tree->name), std::move(merged));
        },
                compacted_to_js>("compactTreeToBinary")
        .method<attach_file<&Index::load_sstable_from_file>>(
            "loadSstableFromFile")
        .method<attach_file<&Index::register_mmap_sstable>>(
            "registerMmapSstable")
        // The tree keeps its own copy: the caller may reuse the Buffer at
        // once.
        .method<[](Index& i, const Text& tree, const Text& id, uint32_t level,
                   std::span<const uint8_t> data) {
          return i.load_sstable_from_binary(
              *tree, *id, level, std::vector<uint8_t>(data.begin(), data.end()));
        }>("loadSstableFromBinary")
        .method<&Index::manifest_json>("getManifestJson")
        .method<&Index::load_manifest_json>("loadManifestJson")
        .method<&Index::manifest_sstable_ids>("getManifestSstableIds")
        .method<&Index::manifest_sstable_level>("getManifestSstableLevel")
        .method<&Index::purge_unresident_manifest_entries>(
            "purgeUnresidentManifestEntries")
        .method<&Index::mem_table_is_empty>("memTableIsEmpty")
        .method<&Index::needs_compaction>("needsCompaction")
        // Verb membership of the serving generation, saved and restored by
        // the host.
        .method<[](Index& i, std::span<const uint8_t> blob) {
          return i.load_verb_membership(blob);
        }>("loadVerbMembership")
        .method<[](Index& i) { return i.serialize_verb_membership(); }>(
            "serializeVerbMembership")
        // The shadow forms.
        .method<flush_shadow_tree, flushed_to_js>("flushShadowTreeToBinary")
        .method<attach_file<&Index::register_shadow_mmap_sstable>>(
            "registerShadowMmapSstable")
        .method<&Index::shadow_manifest_json>("getShadowManifestJson")
        .method<&Index::shadow_manifest_sstable_ids>(
            "getShadowManifestSstableIds")
        .method<&Index::purge_unresident_shadow_manifest_entries>(
            "purgeUnresidentShadowManifestEntries")
        .method<&Index::shadow_mem_table_is_empty>("shadowMemTableIsEmpty")};

}  // namespace
}  // namespace tavrin::graph
