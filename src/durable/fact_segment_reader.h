// Reader of generation-log fact segments (format version 2; layout in
// docs/formats/fact_segment.md). A segment is a 32-byte header and CRC-32C
// framed MessagePack facts. The engine never writes these files.
//
// Torn tail vs damage: a frame that runs past the end of the file or fails
// its CRC ends the framing. In the last segment of a log (the one still
// being appended) that is a torn tail: the facts before it are served and
// the rest is ignored. In any earlier, sealed segment it is refused, since
// serving around it would leave a silent gap. A frame whose CRC matches but
// whose payload is not a valid fact is always refused.
//
// All functions are pure or read-only and thread-safe; nothing is logged or
// repaired. Within a segment the first failure ends the load.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/status.h"
#include "durable/fact_record.h"
#include "durable/file_system.h"
#include "durable/generation_log_error.h"

namespace tavrin::durable {

struct FactBody {
  std::vector<Fact> facts;   // frame order; facts of generation 0 dropped
  uint64_t stop_offset = 0;  // body offset at which framing stopped
};

// Decodes the frames of a body (the file after its header) until fewer than
// 8 bytes remain, a frame runs past the end, or a CRC differs. A payload
// that is not exactly one valid fact fails the whole decode.
Result<FactBody, GenerationLogError> decode_fact_body(
    std::span<const uint8_t> body);

// Checks the header of a whole file's bytes, decodes the body and applies
// the torn-segment rule (`is_last`: the log's last segment may end torn).
// Errors are not wrapped with a path.
Result<std::vector<Fact>, GenerationLogError> decode_fact_segment(
    std::span<const uint8_t> file, bool is_last);

// Reads the segment at `path` through `fs` and decodes it as above; every
// failure, I/O included, comes back as a segment-kind error naming `path`
// as given ("segment <path>: generation log: ..."). Sealed segments are
// mapped read-only; the last one, which its writer may still append to or
// cut, is copied into memory so a concurrent change cannot fault the reader.
Result<std::vector<Fact>, GenerationLogError> load_fact_segment(
    FileSystem& fs, const std::string& path, bool is_last);

}  // namespace tavrin::durable
