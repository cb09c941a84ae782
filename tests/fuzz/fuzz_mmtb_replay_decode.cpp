// Feeds arbitrary bytes to a memtable's replay as one shard log, in both id
// spaces, then checks what was replayed: no int on both sides of an entry,
// byte counts equal to the entries' estimates, and a write still lands.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "durable/file_system.h"
#include "fuzz_scratch.h"
#include "metadata_index/lsm/memtable.h"

using namespace tavrin;
using namespace tavrin::metadata_index::lsm;
using namespace tavrin::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = scratch_dir("mmtb-replay");
  for (IdSpace space : {IdSpace::kU32, IdSpace::kU64}) {
    clear_dir(dir);
    write_file(dir + "/" + memtable_shard_log_name(12), data, size);
    auto table = Memtable::replay(durable::posix_file_system(), dir, space,
                                  size > 0 && (data[0] & 1)
                                      ? std::optional<uint64_t>(data[0])
                                      : std::nullopt);
    if (!table) {
      (void)table.error().message();
      continue;
    }
    uint64_t bytes = 0, top = 0;
    for (const ShardMapRef& map : (*table)->snapshot()) {
      map->for_each([&](const std::string&, std::string_view,
                        const LsmEntry& entry) {
        for (uint64_t id : entry.additions.to_vector())
          if (entry.deletions.contains(id)) abort();
        bytes += memtable_entry_bytes(entry, space);
        top = std::max(top, entry.epoch);
      });
    }
    if (bytes != (*table)->bytes()) abort();
    if (top >= UINT64_MAX - 1) continue;  // no epoch left for a write
    std::atomic<uint64_t> epoch{top + 1};
    if (!(*table)->append_single(PostingOp::kInsert, "a", "b", 1, epoch, 0))
      abort();
  }
  return 0;
}
