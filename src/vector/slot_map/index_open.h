// Opening an index with its slot maps: the index file, its searcher, and
// the forward and reverse maps beside it, as one state.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/status.h"
#include "durable/file_system.h"
#include "vector/disk_ann_mode.h"
#include "vector/search/searcher.h"
#include "vector/slot_map/slot_map.h"

namespace tavrin::vector {

struct OpenedIndex {
  std::string path;
  std::unique_ptr<Searcher> searcher;  // holds the forward map, if any
  std::optional<SlotRev> reverse_map;
};

// Opens an existing index: "open failed: {}" (the file's refusal, a mixed
// family: see check_family, or a family being rebuilt: see
// open_one_generation) or "searcher init failed: {}" (the load's). The
// members opened are one generation of the family. Maps a family stamp
// lists must open ("forward slotmap open failed: {}", "reverse slotmap open
// failed: {}"). Without a stamp that lists the index, maps are attached
// silently: when the forward map at slot_map_path does not open (missing,
// damaged, another node count) neither map is attached; when only the
// reverse map does not open, the forward map stays and the reverse map is
// absent.
Result<OpenedIndex> open_existing_index(durable::FileSystem& fs,
                                        const std::string& path,
                                        DiskAnnMode mode);

// Opens the index a rebuild has just written, reporting every failure:
// "open after rebuild failed: {}", "searcher init failed: {}", and, when
// the rebuild was given slot ids, "forward slotmap open failed: {}" and
// "reverse slotmap open failed: {}". Without slot ids no map is attached.
// On failure nothing stays mapped.
Result<OpenedIndex> open_index_after_rebuild(durable::FileSystem& fs,
                                             const std::string& path,
                                             DiskAnnMode mode,
                                             bool with_slot_ids);

}  // namespace tavrin::vector
