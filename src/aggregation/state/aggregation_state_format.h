// The aggregation state envelope: the JSON document in which the engine's
// groups, miss counters and source generation leave the engine and come
// back (docs/formats/aggregation_state.md). This file owns the text both
// ways; the engine applies what the decoder read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aggregation/group/aggregate_group.h"
#include "common/flat_text_map.h"

namespace tavrin::aggregation {

inline constexpr uint64_t kStateFormat = 1;
inline constexpr std::string_view kStateFamily = "qel-aggregation";

// What one read of a state document did.
struct RestoreReport {
  std::string format;  // "envelope-v1", "legacy" or "discarded"
  std::vector<std::string> restored;  // aggregate names, in reading order
  // (scope, reason): an aggregate name, or "(all)" for a refused document.
  std::vector<std::pair<std::string, std::string>> discarded;
  std::optional<uint64_t> source_generation;
};

// {"discarded":[{"reason":..,"scope":..}],"format":..,"restored":[..],
//  "sourceGeneration":N|null}
std::string restore_report_json(const RestoreReport& report);

// The envelope of an engine's state: "_fmt" 1, "aggregates" (every groups
// map, also an empty one, in the state form), "groupKeyMisses", and the
// "stamp" with the family, the counts and the source generation.
std::string write_state_envelope(const FlatTextMap<GroupMap>& groups,
                                 const FlatTextMap<uint64_t>& misses,
                                 std::optional<uint64_t> source_generation);

// A state document as read, before anything is applied.
struct DecodedState {
  enum class Format : uint8_t { kEnvelopeV1, kLegacy, kRefused };
  Format format = Format::kRefused;
  std::string refusal;  // kRefused: the reason
  struct Aggregate {
    std::string name;
    std::optional<GroupMap> groups;  // absent when discarded
    std::string reason;              // why it was discarded
  };
  std::vector<Aggregate> aggregates;  // ascending byte order of name
  // Envelope counters above 0, ascending by name.
  std::vector<std::pair<std::string, uint64_t>> misses;
  std::optional<uint64_t> source_generation;  // the stamp's, envelope only
};

// Reads a state document. Refused whole (format kRefused): text that is not
// JSON ("state blob is not valid JSON: {}"), a value that is not an object,
// a "_fmt" that is a non-negative integer other than 1, a stamp of another
// family (or none), an envelope without an "aggregates" object. A "_fmt"
// that is absent or not a non-negative integer reads the object in the
// legacy form (each member an aggregate's groups). Never fails otherwise:
// an aggregate whose groups do not read is discarded with the reason.
DecodedState decode_state_envelope(std::string_view text);

}  // namespace tavrin::aggregation
