/*
 * Checks MetadataIndex from the outside: building it from a config and an id-space text, loading
 * field statistics and the field registry, reading state back as JSON, and swapping in an id
 * mapper or an engine. State goes in through the load calls, or through the peer class for members
 * that no public call used here can set, and comes out as exact JSON text, so key order and
 * spacing are part of what is checked. Refusal tests compare the message and, where an index
 * already exists, also check that its earlier state survived.
 */
#include "metadata_index/metadata_index.h"

#include <string>
#include <vector>

#include "durable/rotating_log.h"
#include "id_mapping/binary_id_mapper_test_util.h"
#include "test_util.h"

namespace tavrin::metadata_index {

// Reaches the parts of the record that later operations change.
class MetadataIndexTestPeer {
 public:
  // Hands out a reference into the index itself, so an entry planted here shows up in stats_json()
  // and is dropped by clear(). The reference must not outlive the index.
  static TextMap<Reservation>& reservations(MetadataIndex& index) {
    return index.reservations_;
  }
  static ReservationCounters& reservation_counters(MetadataIndex& index) {
    return index.reservation_counters_;
  }
  static ReverseIndexCounters& reverse_counters(MetadataIndex& index) {
    return index.reverse_counters_;
  }
  static MetadataGeneration& serving(MetadataIndex& index) {
    return index.serving_;
  }
};

namespace {
namespace metadata_index_test {

using Peer = MetadataIndexTestPeer;
using Strings = std::vector<std::string>;

// A refused create() is recorded as a failure and yields null, because the result then holds no
// index to move out. The message is only evaluated when the check fails, so error() is not read on
// success.
std::unique_ptr<MetadataIndex> make(std::optional<std::string_view> config,
                                    std::optional<std::string_view> space) {
  auto r = MetadataIndex::create(config, space);
  EXPECT_TRUE(r.is_ok()) << r.error().message();
  return r.is_ok() ? std::move(*r) : nullptr;
}

// Builds the expected statistics text around the parts a test cares about. The flush count takes
// no index and is read at the time of the call, so a fixed number would tie the test to whatever
// ran earlier in the process. The middle part is appended straight after the mapper size and must
// bring its own leading comma.
std::string stats_with(std::string_view mapper_size, std::string_view middle,
                       std::string_view total) {
  return "{\"entityIdMapperSize\":" + std::string(mapper_size) +
         std::string(middle) + ",\"rotatingLogFlushes\":" +
         std::to_string(durable::rotating_log_flushes()) +
         ",\"totalEntries\":" + std::string(total) + "}";
}

TEST(MetadataIndex, NewIndexDefaults) {
  auto index = make(std::nullopt, std::nullopt);
  EXPECT_EQ(index->id_space(), IdSpace::kU32);
  EXPECT_STREQ(index->id_space_text(), "u32");
  EXPECT_EQ(index->current_generation(), 0u);
  EXPECT_EQ(index->config().timestamp_precision_ms, 60000u);
  EXPECT_EQ(index->stats_json(),
            stats_with("0",
                       ",\"entityIntReservations\":{\"carriedPairs\":0,"
                       "\"ceilingDrops\":0,\"pending\":0,\"recordDrops\":0},"
                       "\"fieldsIndexed\":[],\"reverseIndex\":{"
                       "\"backfillComplete\":false,\"evictionProbes\":0,"
                       "\"fallbackDeletes\":0,\"heals\":0}",
                       "0"));
  // Nothing is marked unindexed yet: the field list is a JSON array, while the posting sums are an
  // object keyed by field, hence [] against {}.
  EXPECT_EQ(index->unindexed_fields_json(), "[]");
  EXPECT_EQ(index->unindexed_legacy_postings_json(), "{}");
  EXPECT_FALSE(index->has_shadow());
}

// Parsing is lenient about types: a member of the wrong type is treated as if it were absent, and
// a document that is not an object gives the defaults.
TEST(MetadataIndex, Configuration) {
  // The width must be written as a plain unsigned integer that fits 64 bits. 18446744073709551615
  // is kept, one more falls back to 60000, and so does 1e3 although it equals 1000; 0 is a real
  // value and does not mean the default. In a mixed array the strings stay in order and the rest
  // is skipped, so ["a",3,"b",null] gives a and b, and a repeated name stays repeated.
  const struct {
    std::string json;
    Strings exclude, indexed, unindexed;
    uint64_t width;
  } cases[] = {
      {"{\"timestampPrecisionMs\":0}", {}, {}, {}, 0},
      {"{\"timestampPrecisionMs\":1000}", {}, {}, {}, 1000},
      {"{\"timestampPrecisionMs\":18446744073709551615}", {}, {}, {},
       UINT64_MAX},
      {"{\"timestampPrecisionMs\":18446744073709551616}", {}, {}, {}, 60000},
      {"{\"timestampPrecisionMs\":-5}", {}, {}, {}, 60000},
      {"{\"timestampPrecisionMs\":1.5}", {}, {}, {}, 60000},
      {"{\"timestampPrecisionMs\":1e3}", {}, {}, {}, 60000},
      {"{\"timestampPrecisionMs\":\"60000\"}", {}, {}, {}, 60000},
      {"{\"timestampPrecisionMs\":null}", {}, {}, {}, 60000},
      {"{\"excludeFields\":[\"a\",3,\"b\",null],\"indexedFields\":[\"x\",\"x\"],"
       "\"unindexedFields\":[\"u\"],\"other\":1}",
       {"a", "b"}, {"x", "x"}, {"u"}, 60000},
      {"{\"excludeFields\":\"a\",\"indexedFields\":{}}", {}, {}, {}, 60000},
      {"[{\"timestampPrecisionMs\":1}]", {}, {}, {}, 60000},
      {"null", {}, {}, {}, 60000},
      {" 7 ", {}, {}, {}, 60000},
  };
  for (const auto& c : cases) {
    auto config = parse_metadata_index_config(c.json);
    // Odd types must still parse successfully; only text that is not JSON is an error, which the
    // construction test covers.
    ASSERT_OK(config);
    EXPECT_EQ(config->exclude_fields, c.exclude) << c.json;
    EXPECT_EQ(config->indexed_fields, c.indexed) << c.json;
    EXPECT_EQ(config->unindexed_fields, c.unindexed) << c.json;
    EXPECT_EQ(config->timestamp_precision_ms, c.width) << c.json;
  }
}

TEST(MetadataIndex, ConstructionRefusals) {
  // The id space is compared after lower-casing but without trimming: "U64" is accepted, "uU64" is
  // reported back as uu64, and " u64" is refused with its blank kept in the message.
  const struct {
    std::optional<std::string_view> config, space;
    std::string message;  // empty: accepted
    IdSpace accepted = IdSpace::kU32;
  } cases[] = {
      {std::nullopt, "U64", "", IdSpace::kU64},
      {std::nullopt, "u32", "", IdSpace::kU32},
      {"{}", "uU64", "idSpace must be \"u32\" or \"u64\", got uu64"},
      {std::nullopt, "u128", "idSpace must be \"u32\" or \"u64\", got u128"},
      {std::nullopt, "", "idSpace must be \"u32\" or \"u64\", got "},
      {std::nullopt, " u64", "idSpace must be \"u32\" or \"u64\", got  u64"},
      {"{nope", "u128", "Invalid config JSON: "},  // config reported first
      {"", std::nullopt, "Invalid config JSON: "},
  };
  for (const auto& c : cases) {
    auto r = MetadataIndex::create(c.config, c.space);
    // An accepted case stops here, since its result holds an index and there is no error to
    // compare.
    if (c.message.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ((*r)->id_space(), c.accepted);
      continue;
    }
    ASSERT_FALSE(r.is_ok()) << c.message;
    // A message ending in ": " is only a prefix; the JSON parser's own wording follows it and is
    // left unpinned.
    if (c.message.ends_with(": "))
      EXPECT_TRUE(r.error().message().starts_with(c.message))
          << r.error().message();
    else
      EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(MetadataIndex, CommitGeneration) {
  const std::string refusal =
      "NativeMetadataIndex: commitGeneration must be a non-negative u64 BigInt";
  const struct {
    // The word holds a sign flag, the low 64 bits, and a flag saying that those bits are the whole
    // number. 2^64 has low bits 0, so without the last flag it would pass for generation 0.
    std::optional<BigIntWord> arg;
    std::optional<uint64_t> value;
    bool refused;
  } cases[] = {
      {std::nullopt, std::nullopt, false},
      {BigIntWord{false, 0, true}, 0, false},
      {BigIntWord{false, UINT64_MAX, true}, UINT64_MAX, false},
      {BigIntWord{true, 1, true}, std::nullopt, true},   // -1n
      {BigIntWord{false, 0, false}, std::nullopt, true}, // 2^64
  };
  for (const auto& c : cases) {
    auto r = parse_commit_generation(c.arg);
    if (c.refused) {
      ASSERT_FALSE(r.is_ok());
      EXPECT_EQ(r.error().message(), refusal);
    } else {
      ASSERT_OK(r);
      // Both sides are optionals, so an absent argument stays distinct from an explicit generation
      // 0.
      EXPECT_EQ(*r, c.value);
    }
  }
}

// The cases share one index and must run in this order: each refused case expects the list left by
// the last accepted one.
TEST(MetadataIndex, UnindexedFields) {
  auto index = make("{\"unindexedFields\":[\"a\",\"b\"]}", std::nullopt);
  EXPECT_EQ(index->unindexed_fields_json(), "[\"a\",\"b\"]");
  const struct {
    std::string json;
    std::string message;  // empty: accepted
    std::string after;
  } cases[] = {
      {"[\"x\",\"y\\\"\",\"x\"]", "", "[\"x\",\"y\\\"\",\"x\"]"},
      {"[\"k\",3]",
       "setUnindexedFields: every entry must be a string field address",
       "[\"x\",\"y\\\"\",\"x\"]"},
      {"{\"a\":1}",
       "setUnindexedFields: expected a JSON array of field addresses",
       "[\"x\",\"y\\\"\",\"x\"]"},
      {"[", "Invalid unindexed-fields JSON: ", "[\"x\",\"y\\\"\",\"x\"]"},
      {"[]", "", "[]"},
  };
  for (const auto& c : cases) {
    const Status s = index->set_unindexed_fields(c.json);
    if (c.message.empty()) {
      EXPECT_TRUE(s.is_ok()) << c.json << ": " << s.message();
    } else if (c.message.ends_with(": ")) {
      EXPECT_TRUE(s.message().starts_with(c.message)) << s.message();
    } else {
      EXPECT_EQ(s.message(), c.message);
    }
    // A refused call changes nothing, not even in part: ["k",3] fails on its second entry, and k
    // is not stored. Accepted lists keep their order and repeats, and quotes are escaped again on
    // output.
    EXPECT_EQ(index->unindexed_fields_json(), c.after) << c.json;
  }
}

TEST(MetadataIndex, UnindexedLegacyPostingsSumPositiveCounts) {
  // f is listed twice but reported once, never has no statistics and reports 0, and the output is
  // sorted by name rather than kept in config order.
  auto index = make("{\"unindexedFields\":[\"z\",\"f\",\"never\",\"f\"]}",
                    std::nullopt);
  ASSERT_OK(index->load_field_index(
      "f", "{\"values\":{\"a\":3,\"b\":-1,\"c\":0}}"));
  // Two counts of 2^63-1 add up to 2^64-2, and 9 more would wrap round to 7. The expected sum
  // stays at 2^64-1 instead. For f, only the 3 counts; -1 and 0 add nothing.
  ASSERT_OK(index->load_field_index(
      "z", "{\"values\":{\"a\":9223372036854775807,\"b\":9223372036854775807,"
           "\"c\":9}}"));
  EXPECT_EQ(index->unindexed_legacy_postings_json(),
            "{\"f\":3,\"never\":0,\"z\":18446744073709551615}");
}

TEST(MetadataIndex, StatisticsCountFieldsAndCounters) {
  auto index = make(std::nullopt, std::nullopt);
  ASSERT_OK(index->load_field_index("b", "{\"values\":{\"x\":1,\"y\":2}}"));
  ASSERT_OK(index->load_field_index("__words__", "{\"values\":{\"w\":1}}"));
  // a is known only from the registry and b only from its statistics, yet both appear in
  // fieldsIndexed; __words__ has statistics and is left out.
  ASSERT_OK(index->load_field_registry("{\"fields\":[\"a\"]}"));
  Peer::reservations(*index).emplace("u", Reservation{std::nullopt, 7});
  // Filled by position: carried pairs, ceiling drops, record drops. Distinct numbers make a
  // swapped member show up in the JSON.
  Peer::reservation_counters(*index) = {11, 12, 13};
  // Member order differs from JSON order: 22 is heals and 23 is fallbackDeletes, while the JSON
  // prints fallbackDeletes first.
  Peer::reverse_counters(*index) = {true, 21, 22, 23};
  EXPECT_EQ(index->stats_json(),
            stats_with("0",
                       ",\"entityIntReservations\":{\"carriedPairs\":11,"
                       "\"ceilingDrops\":12,\"pending\":1,\"recordDrops\":13},"
                       "\"fieldsIndexed\":[\"a\",\"b\"],\"reverseIndex\":{"
                       "\"backfillComplete\":true,\"evictionProbes\":21,"
                       "\"fallbackDeletes\":23,\"heals\":22}",
                       "3"));
}

TEST(MetadataIndex, ClearEmptiesFieldStateButNotGenerations) {
  auto index = make(std::nullopt, std::nullopt);
  ASSERT_OK(index->load_field_index("f", "{\"values\":{\"x\":1}}"));
  ASSERT_OK(index->load_field_registry("{\"fields\":[\"f\",\"g\"]}"));
  index->ensure_field_generation("f");
  Peer::reservations(*index).emplace("u", Reservation{std::nullopt, 7});
  Peer::reservation_counters(*index) = {11, 12, 13};

  // The shadow gets an engine of its own in the index's id space. From here until it is dropped,
  // clear() must refuse.
  ASSERT_OK(index->begin_shadow_generation(
      lsm::LsmEngine::create(MetadataIndex::own_engine_config(IdSpace::kU32))));
  const Status refused = index->clear();
  EXPECT_EQ(refused.message(),
            "clear(): a shadow generation is open \u2014 clearing the serving "
            "generation under it would leave the rebuild walk posting into "
            "state nothing serves. Abort the shadow first "
            "(abortShadowGeneration).");
  // The refusal comes before anything is emptied, so both the loaded field and the registered one
  // are still there.
  EXPECT_EQ(index->filter_fields(), (Strings{"f", "g"}));

  index->fail_shadow_generation("first");  // drops the shadow
  // No shadow is open any more, and the second reason does not replace the first: the recorded
  // failure is the earliest one.
  index->fail_shadow_generation("second");
  EXPECT_EQ(index->shadow_failure(), "first");
  ASSERT_OK(index->clear());
  EXPECT_TRUE(index->filter_fields().empty());
  EXPECT_TRUE(index->fields().registry.empty());
  EXPECT_EQ(index->save_field_index("f"), std::nullopt);
  EXPECT_TRUE(Peer::reservations(*index).empty());
  // Carried pairs go back to 0 along with the reservations, while the two drop counters keep
  // running across a clear.
  EXPECT_EQ(Peer::reservation_counters(*index).carried_pairs, 0u);
  EXPECT_EQ(Peer::reservation_counters(*index).ceiling_drops, 12u);
  EXPECT_EQ(Peer::reservation_counters(*index).record_drops, 13u);
  EXPECT_EQ(index->field_generation("f"), 0u);
  EXPECT_EQ(index->shadow_failure(), "first");  // not touched by clear
}

TEST(MetadataIndex, FieldStatisticsMembers) {
  auto index = make(std::nullopt, std::nullopt);
  EXPECT_EQ(index->save_field_index("f"), std::nullopt);
  EXPECT_TRUE(index->filter_values("f").empty());
  index->mark_field_multi_value("f");  // creates nothing
  EXPECT_EQ(index->save_field_index("f"), std::nullopt);

  ASSERT_OK(index->load_field_index(
      "f", "{\"lastUpdated\":9,\"values\":{\"\\u000bn10\":1,\"\\u000bn9\":1,"
           "\"\\u000bs10\":-2}}"));
  index->mark_field_multi_value("f");
  // Saving is faithful: the count of -2 is written back as it was loaded, and the mark made after
  // loading appears as multiValue true.
  EXPECT_EQ(index->save_field_index("f"),
            "{\"lastUpdated\":9,\"multiValue\":true,\"noun\":"
            "\"MetadataFieldIndex\",\"values\":{\"\\u000bn10\":1,"
            "\"\\u000bn9\":1,\"\\u000bs10\":-2}}");
  // Prefix and kind letter are stripped, s10 is missing because its count is not positive, and the
  // order is that of text, so 10 comes before 9.
  EXPECT_EQ(index->filter_values("f"), (Strings{"10", "9"}));
  // Loading with multiValue false undoes the mark.
  ASSERT_OK(index->load_field_index("f", "{\"multiValue\":false}"));
  // Loading replaces the whole record instead of merging into it: the values are gone and
  // lastUpdated, absent from the input, becomes 0.
  EXPECT_EQ(index->save_field_index("f"),
            "{\"lastUpdated\":0,\"multiValue\":false,\"noun\":"
            "\"MetadataFieldIndex\",\"values\":{}}");
}

TEST(MetadataIndex, FieldGenerations) {
  auto index = make(std::nullopt, std::nullopt);
  EXPECT_EQ(index->field_generation("never"), 0u);
  index->ensure_field_generation("f");
  // Ensuring a field twice must not advance it. A field that was never ensured also reads 0.
  index->ensure_field_generation("f");
  EXPECT_EQ(index->field_generation("f"), 0u);
}

TEST(MetadataIndex, IdMapperOfTheOtherSpaceIsRefused) {
  using namespace id_mapping::mapper_testing;
  // Declared before the mappers and indexes, so the directories are destroyed after everything
  // that has files in them.
  testing::TempDir dir32, dir64;
  auto mapper32 = open_mapper(small_params(dir32.path(), IdSpace::kU32),
                              /*verify=*/false);
  auto mapper64 = open_mapper(small_params(dir64.path(), IdSpace::kU64),
                              /*verify=*/false);
  ASSERT_NE(mapper32, nullptr);
  ASSERT_NE(mapper64, nullptr);
  // Two different ids are assigned so that the mapper size in the statistics reads 2 below, which
  // shows that the index asks the installed mapper.
  ASSERT_TRUE(mapper32->get_or_assign(uuid(1)).is_ok());
  ASSERT_TRUE(mapper32->get_or_assign(uuid(2)).is_ok());

  auto index = make(std::nullopt, "u32");
  const Status refused = index->set_id_mapper(mapper64);
  EXPECT_EQ(refused.message(),
            "setIdMapper: IdSpace mismatch \u2014 metadata index is U32, "
            "mapper is U64");
  EXPECT_FALSE(index->id_mapper().installed());
  ASSERT_OK(index->set_id_mapper(mapper32));
  EXPECT_TRUE(index->stats_json().starts_with("{\"entityIdMapperSize\":2,"))
      << index->stats_json();
  // A later refusal keeps the mapper installed before.
  EXPECT_FALSE(index->set_id_mapper(mapper64).is_ok());
  EXPECT_EQ(index->id_mapper().mapper(), mapper32);

  // The same refusal in the other direction, so neither id space is accepted as a subset of the
  // other.
  auto index64 = make(std::nullopt, "u64");
  EXPECT_EQ(index64->set_id_mapper(mapper32).message(),
            "setIdMapper: IdSpace mismatch \u2014 metadata index is U64, "
            "mapper is U32");
  ASSERT_OK(index64->set_id_mapper(mapper64));
}

TEST(MetadataIndex, OwnEngineAndAnEngineOfTheOtherSpaceRefused) {
  for (IdSpace space : {IdSpace::kU32, IdSpace::kU64}) {
    const IdSpace other = space == IdSpace::kU32 ? IdSpace::kU64 : IdSpace::kU32;
    MetadataIndex index(MetadataIndexConfig{}, space);
    // Its own in-memory engine, in the index's id space.
    const std::shared_ptr<lsm::LsmEngine> own = index.lsm();
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->config(), MetadataIndex::own_engine_config(space));
    EXPECT_EQ(own->config().id_space, space);
    EXPECT_EQ(own->config().bloom_bits_per_element, 10u);
    EXPECT_TRUE(own->config().emit_bloom);
    EXPECT_EQ(own->config().admission_threshold_ratio, 0.85);

    // Plants a tally that a refused swap must leave at 5 and an accepted swap must reset, since
    // the tally describes the postings of the engine being replaced.
    Peer::serving(index).posted_verb_tally = 5;
    Peer::serving(index).posted_verb_tally_seeded = true;
    lsm::LsmEngineConfig config = MetadataIndex::own_engine_config(other);
    const Status refused = index.set_lsm_engine(lsm::LsmEngine::create(config));
    EXPECT_EQ(refused.message(),
              std::string("setLsmEngine: IdSpace mismatch \u2014 metadata "
                          "index is ") +
                  id_space_name(space) + ", engine is " + id_space_name(other));
    EXPECT_EQ(index.lsm(), own);  // the old engine keeps serving
    EXPECT_EQ(index.posted_verb_tally(), 5u);

    config.id_space = space;
    // Only the id space has to match: an engine that differs from the index's own configuration,
    // here by having no bloom filters, is still accepted.
    config.emit_bloom = false;
    std::shared_ptr<lsm::LsmEngine> shared = lsm::LsmEngine::create(config);
    ASSERT_OK(index.set_lsm_engine(shared));
    EXPECT_EQ(index.lsm(), shared);
    // The index shares ownership of the engine; the temporary pointer from the line above is
    // already gone when the count is read.
    EXPECT_EQ(shared.use_count(), 2);  // held by the index and here
    EXPECT_EQ(index.posted_verb_tally(), 0u);
    EXPECT_FALSE(Peer::serving(index).posted_verb_tally_seeded);
  }
}

}  // namespace metadata_index_test
}  // namespace
}  // namespace tavrin::metadata_index
