// Rebuilding an index from an existing one: the stored vectors of chosen
// slots of the existing index followed by new vectors, built afresh (PQ,
// graph, entry point) into a new index family at the output path: the
// index, the slot maps when slot ids are given, and the family stamp.
//
// Every new file is written under its staging name first (see
// family_files.h) and the staged stamp last; only then, with the existing
// index released, are they renamed: reverse map, forward map, index (each
// over its final name), the directory synced, then the stamp. The output
// path may be the existing index itself (the same file under any name):
// nothing under a final name changes before the renames. After a crash or a
// failed rename, opening refuses the family as mixed until a rebuild
// completes (check_family).
//
// No lock is taken on anything read or written: two rebuilds aimed at the
// same paths at once are the caller's to prevent. Runs on the calling
// thread; the build's parallel stages run on the shared pool.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "common/status.h"
#include "durable/file_system.h"
#include "vector/connectivity_repair.h"
#include "vector/disk_ann_index.h"
#include "vector/rebuild/rebuild_params.h"

namespace tavrin::vector {

// Runs the rebuild and returns the build's repair outcome. Failures, each a
// failed_precondition with its full text: "open existing index failed: {}",
// "merged source invalid: {}", a staged output (index, slot map, stamp, or
// the rows file) naming the existing index or a file of the family at the
// output path, "rebuild build failed: {}", "slotmap write failed: {}",
// "stat <path> failed: {}", "familygen stamp write failed: {}", "family swap
// rename <from> -> <to> failed: {}" (for the stamp, when the output is not
// the existing index: "familygen stamp rename failed: {}"). What a failure
// leaves: the staged files written so far; the family under the final names
// is untouched until the first rename, and refused as mixed after one.
// Without slot ids the older slot maps are removed before the index is
// renamed. Once the inputs checked out and before anything is staged, the
// family's lock is taken (lock_family_for_rebuild: "another rebuild of
// <index> is running ...") and left in `lock`.
Result<RepairOutcome> rebuild_from_existing(
    durable::FileSystem& fs, const ValidatedRebuildParams& params,
    std::unique_ptr<durable::DirectoryLock>* lock);

// One rebuild, run once: holds the parameters until run() takes them, so
// that the work can be handed to another thread.
class RebuildTask {
 public:
  explicit RebuildTask(ValidatedRebuildParams params)
      : params_(std::move(params)) {}
  RebuildTask(const RebuildTask&) = delete;
  RebuildTask& operator=(const RebuildTask&) = delete;

  // Runs the rebuild, then opens its result in the configuration's mode
  // with its slot maps when slot ids were given ("open after rebuild failed:
  // {}", "searcher init failed: {}", "forward slotmap open failed: {}",
  // "reverse slotmap open failed: {}"); the index reports the rebuild's
  // repair outcome. A second call fails with "rebuild task re-entered".
  // Holds the family's lock from before staging until the result is open:
  // a rebuild of the family running elsewhere (another process or task)
  // refuses this one ("another rebuild of <index> is running ...").
  // Thread-safe: of concurrent calls, one runs and the others fail.
  Result<std::unique_ptr<DiskAnnIndex>> run(durable::FileSystem& fs);

 private:
  std::atomic<bool> taken_{false};
  ValidatedRebuildParams params_;
};

}  // namespace tavrin::vector
