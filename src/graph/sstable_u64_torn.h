// What happens when a stored graph table fails to open: the file is
// classified (a power cut leaves known shapes: see TornClass), a torn one is
// moved aside as evidence under a numbered quarantine name, and the load is
// refused with a text tagged "GRAPH-SST-TORN" that says where it went.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "durable/file_system.h"
#include "graph/bssu_table_format.h"

namespace tavrin::graph {

inline constexpr std::string_view kGraphTornTag = "GRAPH-SST-TORN";

struct TornVerdict {
  TornClass torn;
  std::string quarantined_at;  // the path the file was moved to
};

// Classifies the file at `path`; when torn, renames it aside. Only a regular
// file is read or renamed: the path is lstat-ed first and opened without
// following symlinks or waiting on FIFOs. A 0-byte file is classified from
// its length alone. Nothing when the file is not torn. Errors (texts):
// "torn classification could not stat the file: <e>", "... could not open
// the file: <e>", "... could not read the header: <e>", "... refused: <p> is
// not a regular file", and "artifact is TORN (<class>) but quarantine FAILED
// (<e>) — refusing the salvage over un-preserved evidence".
Result<std::optional<TornVerdict>> classify_torn_sstable_u64(
    durable::FileSystem& fs, const std::string& path);

// The refusal of a file load whose open failed with `open_error`: classifies
// (and maybe quarantines) the file and composes the text.
Status refuse_sstable_file_load(durable::FileSystem& fs, std::string_view id,
                                const std::string& path,
                                const Status& open_error);

// The refusal of a bytes load whose open failed; buffers are never moved.
Status refuse_sstable_bytes_load(std::string_view id,
                                 const std::optional<TornClass>& torn,
                                 const Status& open_error);

}  // namespace tavrin::graph
