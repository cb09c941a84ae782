// The decoded form of generation-log facts: one Fact per frame, holding the
// records its generation committed. Ids are 36-character lowercase texts,
// blob hashes 64 hexadecimal digits; metadata and payloads are the values
// read from the wire. Plain values; a Fact owns everything in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codecs/wire_value.h"

namespace tavrin::durable {

// Payloads and metadata are MessagePack values as the codec reads them.
using codecs::WireArray;
using codecs::WireInt128;
using codecs::WireKind;
using codecs::WireValue;

// A decoded vector field: none (nil on the wire), a reference to the vector
// of another generation, or an inline vector (possibly empty).
struct VectorLeg {
  enum class Kind : uint8_t { kNone, kRef, kInline };
  Kind kind = Kind::kNone;
  uint64_t ref_generation = 0;  // kRef only
  std::vector<double> values;   // kInline only
};

struct NounAfterImage {
  std::string id;
  uint64_t entity_int = 0;
  WireValue metadata;
  VectorLeg vector;
};

struct NounTombstone {
  std::string id;
};

struct VerbAfterImage {
  std::string id;
  uint64_t verb_int = 0;
  WireValue metadata;
  VectorLeg vector;
  std::string verb_name;
  std::string source_id;
  uint64_t source_int = 0;
  std::string target_id;
  uint64_t target_int = 0;
};

struct VerbTombstone {
  std::string id;
};

struct BatchMeta {
  WireValue payload;  // a map
};

struct EmbedPending {
  std::string id;
  uint64_t enqueued_at = 0;
};

struct EmbedLanded {
  std::string id;
  std::vector<double> vector;  // always inline
};

struct BlobManifest {
  std::string hash;  // 64 lowercase hexadecimal digits
  uint64_t size = 0;
  std::string mime_type;
  uint8_t ref_op = 0;  // 0 add, 1 release
};

struct ProjectionNote {
  WireValue payload;  // a map
};

struct BootstrapBaseline {
  std::string id;
  uint8_t kind = 0;  // 0 noun, 1 verb
  WireValue metadata;
  VectorLeg vector;
};

struct LogGenesis {
  uint8_t id_space_width = 0;  // 32 or 64
  std::string korvel_id;
  uint64_t created_at = 0;
};

// Alternative i holds record type i + 1, in type order (type 0 records are
// skipped and never decoded).
using FactRecord =
    std::variant<NounAfterImage, NounTombstone, VerbAfterImage, VerbTombstone,
                 BatchMeta, EmbedPending, EmbedLanded, BlobManifest,
                 ProjectionNote, BootstrapBaseline, LogGenesis>;

struct Fact {
  uint64_t generation = 0;  // never 0: such facts are dropped
  uint64_t timestamp = 0;
  std::vector<FactRecord> records;  // wire order, skipped records left out
  std::optional<WireValue> meta;    // a map when present
  std::optional<std::vector<std::string>> blob_hashes;
};

}  // namespace tavrin::durable
