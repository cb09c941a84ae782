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
// slot maps over an old index (or the reverse).
#pragma once

#include <string>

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

  static FamilyPaths of(const std::string& index_path);
};

// Which slot maps opening may attach once the family checked out.
struct FamilyCheck {
  // False when the stamp is about this index and does not list the map: a
  // map left beside it by an older family, which a rebuild without slot ids
  // does not replace.
  bool forward_map = true;
  bool reverse_map = true;
};

// Checks the family of the index at `index_path` as above. A missing or
// unreadable stamp, or one that does not list the index's own file name,
// checks nothing (indexes built without a rebuild have none). Refusal: a
// failed_precondition "family of <index> is mixed: <what> (a rebuild stopped
// between its renames, or a file of the family was replaced alone); rebuild
// the index".
Result<FamilyCheck> check_family(durable::FileSystem& fs,
                                 const std::string& index_path);

}  // namespace tavrin::vector
