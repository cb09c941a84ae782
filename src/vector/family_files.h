// The files of an index family and the check that opening makes of them.
//
// A family is an index file with its side files: the slot maps ("slotmap",
// "slotrev") and the family stamp ("familygen"). A rebuild writes every new
// file under a staging name beside its final one (the index as
// "<index>.rebuild-tmp", each side file as "<side>.swap-tmp"), writes the
// staged stamp last, and then renames: reverse map, forward map, index,
// stamp. The stamp lists the members with their sizes, so:
//  - a staged stamp beside members that have already lost their staging
//    name means the renames stopped half way;
//  - a final stamp whose members' sizes differ from the files under their
//    final names means the files were replaced without it.
// Either way the family is mixed and is refused rather than opened with new
// slot maps over an old index (or the reverse). So is a stamp that lists a
// file that is no member of the family, or leaves out a slot map that lies
// beside the index.
//
// One writer per family: a rebuild holds the lock of "<index>.lock" from
// before it stages anything until its result is open. An open reads the
// stamps before and after mapping the members and takes what it mapped only
// when no staged stamp was there and the stamp stayed the same: no rename
// can have come between. A staged stamp that a stopped rebuild left is told
// from one under way by the lock, which the open then holds.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/status.h"
#include "durable/file_system.h"

namespace tavrin::vector {

struct FamilyPaths {
  std::string index;
  std::string slot_map;
  std::string slot_rev;
  std::string stamp;
  std::string staged_index;
  std::string staged_slot_map;
  std::string staged_slot_rev;
  std::string staged_stamp;
  std::string lock;  // held by the family's one writer

  static FamilyPaths of(const std::string& index_path);
};

// Which slot maps opening may attach once the family checked out.
struct FamilyCheck {
  // False when the stamp is about this index and does not list the map: a
  // map left beside it by an older family, which a rebuild without slot ids
  // does not replace.
  bool forward_map = true;
  bool reverse_map = true;
  // The stamp lists the index: the maps it lists must open.
  bool stamped = false;
};

// Checks the family of the index at `index_path` as above. A missing or
// unreadable stamp, or one that does not list the index's own file name,
// checks nothing (indexes built without a rebuild have none). Refusal: a
// failed_precondition "family of <index> is mixed: <what> (a rebuild stopped
// between its renames, or a file of the family was replaced alone); rebuild
// the index".
Result<FamilyCheck> check_family(durable::FileSystem& fs,
                                 const std::string& index_path);

// The family's writer lock, for a rebuild of the index at `index_path`.
// Waits a little for opens that hold it; a rebuild that holds it is refused
// with failed_precondition "another rebuild of <index> is running (one
// writer per family); wait for it to finish".
Result<std::unique_ptr<durable::DirectoryLock>> lock_family_for_rebuild(
    durable::FileSystem& fs, const std::string& index_path);

// Runs `open` (which maps the family's members and checks them) so that
// what it maps is one generation of the family (see above); retried for a
// while, then refused with failed_precondition "<prefix>family of <index>
// is being rebuilt; open it again once the rebuild has finished". `open`'s
// own errors are returned as they are. `open` may run more than once.
template <class T>
Result<T> open_one_generation(durable::FileSystem& fs,
                              const std::string& index_path,
                              std::string_view prefix,
                              const std::function<Result<T>()>& open);

namespace family_detail {
// One attempt's bracket: `before` reads the stamps (and takes the lock
// when a staged stamp is there) and says whether to go on; `after` says
// whether what was mapped meanwhile is one generation. Retries and the
// final refusal are the caller's.
class OpenBracket {
 public:
  OpenBracket(durable::FileSystem& fs, const std::string& index_path);
  ~OpenBracket();
  bool before();
  bool after();
  Status refusal() const;
  static void pause();

 private:
  struct Reading;
  Reading read_stamps() const;
  durable::FileSystem& fs_;
  FamilyPaths paths_;
  std::unique_ptr<durable::DirectoryLock> lock_;
  std::unique_ptr<Reading> first_;
};
inline constexpr int kOpenAttempts = 5000;  // about 5 s of 1 ms pauses
}  // namespace family_detail

template <class T>
Result<T> open_one_generation(durable::FileSystem& fs,
                              const std::string& index_path,
                              std::string_view prefix,
                              const std::function<Result<T>()>& open) {
  for (int attempt = 0; attempt < family_detail::kOpenAttempts; ++attempt) {
    family_detail::OpenBracket bracket(fs, index_path);
    if (bracket.before()) {
      Result<T> opened = open();
      if (bracket.after()) return opened;
    }
    family_detail::OpenBracket::pause();
  }
  return family_detail::OpenBracket(fs, index_path).refusal().with_prefix(
      prefix);
}

}  // namespace tavrin::vector
