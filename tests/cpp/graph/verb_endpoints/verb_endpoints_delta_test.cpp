/*
 * Checks the verb delta and its record encodings. Log records applied to a `VerbEndpointsDelta`
 * are compared with two plain maps, one ordered by generation for `as_of` and one by arrival for
 * `find`. The other tests take single records through the log's fixed frame and the snapshot
 * format, and look at raw bytes as well as the decoded result, since an encoder and decoder that
 * share a mistake would still agree with each other.
 */
#include "graph/verb_endpoints/verb_endpoints_delta.h"

#include <gtest/gtest.h>

#include <map>
#include <cstring>
#include <random>

#include "durable/log_format.h"

namespace tavrin::graph {
namespace {
namespace verb_endpoints_delta_test {

// A removal keeps the struct's default endpoints. A put derives them all from `source`: 999 gives
// target 1000 and type 999 % 127 = 110.
VerbEndpointsLogRecord record(uint64_t verb, uint64_t generation,
                              uint64_t source, bool remove = false) {
  VerbEndpointsLogRecord r;
  r.verb_int = verb;
  r.generation = generation;
  if (!remove) {
    r.source_int = source;
    r.target_int = source + 1;
    r.verb_type = uint8_t(source % 127);
  }
  r.kind = remove ? VerbRecordKind::kRemove : VerbRecordKind::kPut;
  return r;
}

// Generations in any order (replayed records of callers that write older
// generations late): the history answers as a map keyed by generation would,
// the delta holds the last record applied.
TEST(VerbEndpointsDelta, HistoryInAnyGenerationOrderMatchesAModel) {
  std::mt19937_64 rng(7);
  VerbEndpointsDelta delta;
  std::map<uint64_t, std::map<uint64_t, VerbValue>> model;
  // Follows arrival, not generation: a put at 40 and then one at 10 leaves the value of 10 here,
  // while the model's last version is still 40.
  std::map<uint64_t, VerbValue> newest;
  for (int i = 0; i < 2000; ++i) {
    // 16 verbs by 50 generations make 800 pairs for 2000 records, so many records replace an
    // earlier one of the same pair.
    const uint64_t verb = rng() % 16;
    const uint64_t generation = rng() % 50;
    const bool remove = rng() % 5 == 0;
    const VerbEndpointsLogRecord r = record(verb, generation, rng() % 1000, remove);
    delta.apply(r);
    const VerbValue value =
        remove ? VerbValue()
               : VerbValue(VerbEndpoints{r.source_int, r.target_int, r.verb_type});
    model[verb][generation] = value;
    newest[verb] = value;
  }
  size_t entries = 0;
  uint64_t max_generation = 0;
  for (const auto& [verb, versions] : model) {
    entries += versions.size();
    max_generation = std::max(max_generation, versions.rbegin()->first);
    ASSERT_NE(delta.find(verb), nullptr);
    EXPECT_EQ(*delta.find(verb), newest[verb]);
    for (uint64_t g = 0; g <= 51; ++g) {
      // The version before the first one above g is the answer. With versions 3 and 8, g = 5 gives
      // 3 and g = 2 gives nothing, which differs from a stored removal (an empty `VerbValue`).
      auto after = versions.upper_bound(g);
      std::optional<VerbValue> want;
      if (after != versions.begin()) want = std::prev(after)->second;
      EXPECT_EQ(delta.as_of(verb, g), want) << verb << " @" << g;
    }
  }
  EXPECT_EQ(delta.size(), model.size());
  EXPECT_EQ(delta.history_size(), entries);
  EXPECT_EQ(delta.max_history_generation(), max_generation);
  EXPECT_EQ(delta.find(99), nullptr);
  EXPECT_FALSE(delta.as_of(99, UINT64_MAX).has_value());
}

TEST(VerbEndpointsDelta, RecordsRoundTripThroughTheLogsFixedRecord) {
  const VerbEndpointsLogRecord cases[] = {
      {1, 2, 3, 4, 5, 6, VerbRecordKind::kPut},
      {UINT64_MAX, UINT64_MAX, UINT64_MAX - 1, UINT64_MAX - 2, UINT64_MAX - 3,
       255, VerbRecordKind::kPut},
      {9, 70000, 0, 0, 12, 0, VerbRecordKind::kRemove},
  };
  for (const VerbEndpointsLogRecord& r : cases) {
    const durable::FixedRecord fixed = encode_verb_record(r);
    EXPECT_EQ(fixed.kind, static_cast<uint8_t>(r.kind));
    EXPECT_EQ(fixed.second_byte, r.verb_type);
    EXPECT_EQ(decode_verb_record(fixed), r);
    // The frame's payload carries the fields at their offsets.
    std::byte frame[durable::kFixedFrameSize];
    durable::encode_fixed_frame(frame, fixed);
    const std::byte* payload = frame + 12;
    uint64_t field;
    // Copied out because a byte array need not be aligned for a `uint64_t`.
    std::memcpy(&field, payload + 4, 8);
    EXPECT_EQ(field, r.verb_int);
    std::memcpy(&field, payload + 12, 8);
    EXPECT_EQ(field, r.source_int);
    std::memcpy(&field, payload + 20, 8);
    EXPECT_EQ(field, r.target_int);
    std::memcpy(&field, payload + 28, 8);
    EXPECT_EQ(field, r.generation);
    EXPECT_EQ(static_cast<uint8_t>(payload[1]), r.verb_type);
    EXPECT_EQ(static_cast<uint8_t>(payload[2]), 0);
    EXPECT_EQ(static_cast<uint8_t>(payload[3]), 0);
  }
}

TEST(VerbEndpointsDelta, SnapshotRecordsSortByVerbAndMarkPresence) {
  // 2 and 256 tell the byte orders apart: stored low byte first, 256 would begin with 0 and sort
  // before 2.
  const auto a = verb_snapshot_record(2, VerbEndpoints{7, 8, 9});
  const auto b = verb_snapshot_record(256, VerbValue());
  EXPECT_LT(a, b);  // byte order is verb order
  EXPECT_TRUE(durable::shadow_store::snapshot_present(a.data(),
                                                      kVerbSnapshotPresentAt));
  EXPECT_FALSE(durable::shadow_store::snapshot_present(b.data(),
                                                       kVerbSnapshotPresentAt));
  EXPECT_EQ(a[24], 9);
}

}  // namespace verb_endpoints_delta_test
}  // namespace
}  // namespace tavrin::graph
