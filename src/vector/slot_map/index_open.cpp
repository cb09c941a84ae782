/*
 * Assembles an index file, its searcher and its slot maps into one OpenedIndex. Both entry points
 * get the searcher from the same helper and check the forward map against the node count in that
 * searcher's header. They differ in how they treat a map that does not open: for an existing index
 * it is an error only when the family is stamped, after a rebuild it always is.
 */
#include "vector/slot_map/index_open.h"

#include "vector/family_files.h"

namespace tavrin::vector {
namespace {

// The file and its searcher, each refusal behind its prefix.
Result<std::unique_ptr<Searcher>> open_searcher(durable::FileSystem& fs,
                                                const std::string& path,
                                                DiskAnnMode mode,
                                                std::string_view open_prefix) {
  auto file = DkanFile::open(fs, path, mode);
  if (!file) return method_error(open_prefix, file.error());
  auto searcher = Searcher::load(std::move(file).value());
  if (!searcher)
    return method_error(js_prefix::kSearcherInit, searcher.error());
  return std::move(searcher).value();
}

}  // namespace

Result<OpenedIndex> open_existing_index(durable::FileSystem& fs,
                                        const std::string& path,
                                        DiskAnnMode mode) {
  // Every member is opened inside the callback, which keeps no state outside itself, so that
  // open_one_generation covers the index file and both maps together.
  return open_one_generation<OpenedIndex>(
      fs, path, js_prefix::kOpenFailed, [&]() -> Result<OpenedIndex> {
        auto searcher = open_searcher(fs, path, mode, js_prefix::kOpenFailed);
        if (!searcher) return searcher.error();
        auto family = check_family(fs, path);
        if (!family) return family.error().with_prefix(js_prefix::kOpenFailed);
        OpenedIndex index{path, std::move(searcher).value(), std::nullopt};
        // Without a forward map the reverse map is not looked for either, so a reverse map is
        // never present alone.
        if (!family->forward_map) return index;
        auto forward =
            SlotMap::open(fs, slot_map_path(path), index.searcher->header().n);
        // A map the stamp lists must open: without it a search answers
        // with slot numbers for ids.
        if (!forward && family->stamped)
          return method_error(js_prefix::kForwardSlotMapOpen, forward.error());
        // Reached with a failed map only when the family is not stamped; the index is then
        // returned with no map at all.
        if (!forward) return index;
        index.searcher->attach_forward_map(std::move(forward).value());
        if (!family->reverse_map) return index;
        // The forward map is already attached here. A refusal for a stamped family destroys
        // `index` on return, and the attached map goes with it.
        auto reverse = SlotRev::open(fs, slot_rev_path(path));
        if (reverse)
          index.reverse_map.emplace(std::move(reverse).value());
        else if (family->stamped)
          return method_error(js_prefix::kReverseSlotMapOpen, reverse.error());
        return index;
      });
}

Result<OpenedIndex> open_index_after_rebuild(durable::FileSystem& fs,
                                             const std::string& path,
                                             DiskAnnMode mode,
                                             bool with_slot_ids) {
  auto searcher = open_searcher(fs, path, mode, js_prefix::kOpenAfterRebuild);
  if (!searcher) return searcher.error();
  OpenedIndex index{path, std::move(searcher).value(), std::nullopt};
  if (!with_slot_ids) return index;
  // Both maps are opened before either is attached, so a failure of the second leaves no
  // half-equipped searcher behind.
  auto forward =
      SlotMap::open(fs, slot_map_path(path), index.searcher->header().n);
  if (!forward)
    return method_error(js_prefix::kForwardSlotMapOpen, forward.error());
  auto reverse = SlotRev::open(fs, slot_rev_path(path));
  if (!reverse)
    return method_error(js_prefix::kReverseSlotMapOpen, reverse.error());
  index.searcher->attach_forward_map(std::move(forward).value());
  index.reverse_map.emplace(std::move(reverse).value());
  return index;
}

}  // namespace tavrin::vector
