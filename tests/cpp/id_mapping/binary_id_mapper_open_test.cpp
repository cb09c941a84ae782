// The verified opening of the id mapper: torn pairs of each kind, written as
// a stop between a write's two halves leaves them, completed and narrated;
// the narration cap; histories no power cut leaves, refused before anything
// is written; the value-width check; lost store files refused rather than
// recreated empty.
#include <gtest/gtest.h>

#include <filesystem>

#include "durable/log_test_util.h"
#include "durable/uuid_text.h"
#include "id_mapping/mapper/binary_id_mapper.h"
#include "id_mapping/binary_id_mapper_test_util.h"
#include "id_mapping/i2u_store_test_util.h"
#include "test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace binary_id_mapper_open_test {

using namespace mapper_testing;
using ::tavrin::testing::TempDir;
using Kind = BinaryIdMapperError::Kind;

std::string text(uint64_t n) { return durable::format_uuid(uuid(n)); }

// A closed mapper whose uuid(0..2) hold ints 0..2.
BinaryIdMapperParams three_pairs(const TempDir& dir,
                                 IdSpace space = IdSpace::kU32) {
  BinaryIdMapperParams params = small_params(dir.path(), space);
  auto mapper = open_mapper(params, false);
  EXPECT_TRUE(mapper);
  for (uint64_t n = 0; n < 3 && mapper; ++n)
    EXPECT_OK(mapper->get_or_assign(uuid(n)));
  return params;
}

std::string repaired_line(const BinaryIdMapperParams& p, int total,
                          const std::array<int, 4>& kinds, int verified,
                          uint64_t next_int) {
  return "[tavrin] id-mapper consistency check REPAIRED " +
         std::to_string(total) + " torn pair(s) at open — " +
         std::to_string(kinds[0]) + " mint completion(s) into int_to_uuid, " +
         std::to_string(kinds[1]) + " mint completion(s) into uuid_to_int, " +
         std::to_string(kinds[2]) + " remove completion(s) into uuid_to_int, " +
         std::to_string(kinds[3]) +
         " remove completion(s) into int_to_uuid; re-verify PASSED (" +
         std::to_string(verified) + " forward + " + std::to_string(verified) +
         " reverse), next_int " + std::to_string(next_int) + " (store " +
         p.uuid_to_int_path + ")";
}

TEST(BinaryIdMapperOpen, CompletesEachKindOfTornPairFromItsSurvivingHalf) {
  struct Case {
    const char* name;
    // Writes the surviving half into the closed mapper's stores.
    std::function<void(const BinaryIdMapperParams&)> tear;
    std::string narration;
    std::array<int, 4> kinds;
    int verified;  // whole pairs afterwards
    uint64_t next_int;
    // uuid(n) -> int afterwards (-1: none), and int -> uuid(n) (-1: none).
    int64_t n, want_int, entity_int, want_uuid_of;
  };
  const Case cases[] = {
      {"mint lost its int_to_uuid half",
       [](const BinaryIdMapperParams& p) {
         ASSERT_OK(open_uuid_to_int(p)->put(uuid(10), int_value(p, 3)));
       },
       "[tavrin] id-mapper torn-pair repair: uuid_to_int holds " + text(10) +
           " → int 3 but int_to_uuid[3] has no record — the mint's "
           "int_to_uuid append was lost at a power cut; completed the pair "
           "from the surviving half and advanced the watermark past 3",
       {1, 0, 0, 0},
       4,
       4,
       10,
       3,
       3,
       10},
      {"mint lost its uuid_to_int half",
       [](const BinaryIdMapperParams& p) {
         ASSERT_OK(open_int_to_uuid(p)->put(3, uuid(10)));
       },
       "[tavrin] id-mapper torn-pair repair: int_to_uuid[3] holds " + text(10) +
           " but uuid_to_int has no record of it — the mint's uuid_to_int "
           "append was lost at a power cut; completed the pair from the "
           "surviving half",
       {0, 1, 0, 0},
       4,
       4,
       10,
       3,
       3,
       10},
      {"remove lost its uuid_to_int tombstone",
       [](const BinaryIdMapperParams& p) {
         ASSERT_OK(open_int_to_uuid(p)->remove(1));
       },
       "[tavrin] id-mapper torn-pair repair: int_to_uuid[1] carries a durable "
       "tombstone but uuid_to_int still holds " +
           text(1) +
           " → 1 — the remove's uuid_to_int append was lost at a power cut; "
           "completed the remove (int 1 stays retired — ints are never "
           "reused)",
       {0, 0, 1, 0},
       2,
       3,
       1,
       -1,
       1,
       -1},
      {"remove lost its int_to_uuid tombstone",
       [](const BinaryIdMapperParams& p) {
         ASSERT_OK(open_uuid_to_int(p)->remove(uuid(1)));
       },
       "[tavrin] id-mapper torn-pair repair: uuid_to_int carries a durable "
       "tombstone for " +
           text(1) +
           " but int_to_uuid[1] is still live — the remove's int_to_uuid "
           "tombstone was lost at a power cut; completed the remove (int 1 "
           "stays retired — ints are never reused)",
       {0, 0, 0, 1},
       2,
       3,
       1,
       -1,
       1,
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const BinaryIdMapperParams params = three_pairs(dir);
    c.tear(params);
    std::shared_ptr<BinaryIdMapper> mapper;
    const auto lines = stderr_lines([&] { mapper = open_mapper(params); });
    ASSERT_TRUE(mapper);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         c.narration, repaired_line(params, 1, c.kinds,
                                                    c.verified, c.next_int)}));
    EXPECT_EQ(mapper->next_int(), c.next_int);
    EXPECT_EQ(int_of(*mapper, uuid(c.n)), c.want_int);
    EXPECT_EQ(mapper->get_uuid(c.entity_int),
              c.want_uuid_of < 0 ? std::nullopt
                                 : std::optional(uuid(c.want_uuid_of)));
    mapper.reset();
    // The completion is durable: the next open finds nothing to repair.
    const auto again = stderr_lines([&] { mapper = open_mapper(params); });
    ASSERT_TRUE(mapper);
    EXPECT_TRUE(again.empty());
    auto minted = mapper->get_or_assign(uuid(20));
    ASSERT_OK(minted);
    EXPECT_EQ(*minted, c.next_int);
  }
}

TEST(BinaryIdMapperOpen, NarratesEightTornPairsThenCountsTheRest) {
  TempDir dir;
  const BinaryIdMapperParams params = three_pairs(dir);
  {
    auto i2u = open_int_to_uuid(params);
    for (uint64_t k = 0; k < 12; ++k)
      ASSERT_OK(i2u->put(10 + k, uuid(100 + k)));
  }
  std::shared_ptr<BinaryIdMapper> mapper;
  const auto lines = stderr_lines([&] { mapper = open_mapper(params); });
  ASSERT_TRUE(mapper);
  ASSERT_EQ(lines.size(), 10u);
  for (uint64_t k = 0; k < 8; ++k)
    EXPECT_EQ(lines[k], "[tavrin] id-mapper torn-pair repair: int_to_uuid[" +
                            std::to_string(10 + k) + "] holds " +
                            text(100 + k) +
                            " but uuid_to_int has no record of it — the "
                            "mint's uuid_to_int append was lost at a power "
                            "cut; completed the pair from the surviving half");
  EXPECT_EQ(lines[8],
            "[tavrin] id-mapper torn-pair repair: … and 4 more (per-orphan "
            "narration capped at 8; the summary line carries the full count)");
  EXPECT_EQ(lines[9], repaired_line(params, 12, {0, 12, 0, 0}, 15, 22));
  for (uint64_t k = 0; k < 12; ++k)
    EXPECT_EQ(int_of(*mapper, uuid(100 + k)), int64_t(10 + k));
}

TEST(BinaryIdMapperOpen, LargeStoresGetStartAndCompleteLines) {
  TempDir dir;
  const BinaryIdMapperParams params = three_pairs(dir);
  // A tombstone far past the base raises the watermark above 99999; the
  // verification still visits only ints that can be live.
  i2u_testing::append_records(params.int_to_uuid_path + "/delta-1.log",
                              {i2u_testing::tombstone_record(100, 150000)});
  std::shared_ptr<BinaryIdMapper> mapper;
  const auto lines = stderr_lines([&] { mapper = open_mapper(params); });
  ASSERT_TRUE(mapper);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "[tavrin] id-mapper consistency check START — "
            "uuid_to_int " +
                params.uuid_to_int_path + " (~3 entries), int_to_uuid " +
                params.int_to_uuid_path + " (next_int 150001)");
  const std::string complete =
      "[tavrin] id-mapper consistency check COMPLETE — 3 forward + 3 reverse "
      "entries verified in ";
  EXPECT_EQ(lines[1].substr(0, complete.size()), complete);
  EXPECT_TRUE(
      lines[1].ends_with(" (uuid_to_int " + params.uuid_to_int_path + ")"))
      << lines[1];
}

// The last sequence numbers of both stores: equal before and after a refused
// open when the open wrote nothing.
std::pair<uint64_t, uint64_t> sequences(const BinaryIdMapperParams& p) {
  return {open_uuid_to_int(p)->last_sequence(),
          open_int_to_uuid(p)->last_sequence()};
}

// A store large enough that the verification runs in many chunks: what it
// finds is what one sequential pass finds, in the same order.
TEST(BinaryIdMapperOpen, ManyChunksFindTornPairsAndTheFirstInconsistencyInOrder) {
  constexpr uint64_t kPairs = 60000;
  TempDir dir;
  BinaryIdMapperParams params = small_params(dir.path());
  params.uuid_to_int_size = 8 << 20;
  params.max_global_depth = 12;
  {
    auto mapper = open_mapper(params, false);
    ASSERT_TRUE(mapper);
    ASSERT_OK(mapper->set_log_durability(durable::LogDurability::kDeferred));
    for (uint64_t n = 0; n < kPairs; ++n)
      ASSERT_OK(mapper->get_or_assign(uuid(n)));
    ASSERT_TRUE(mapper->flush().is_ok());
  }
  // Torn mints far apart, written out of order: reported by int.
  const std::vector<uint64_t> torn_ints = {kPairs + 3, kPairs, kPairs + 1};
  {
    auto i2u = open_int_to_uuid(params);
    for (uint64_t i : torn_ints) ASSERT_OK(i2u->put(i, uuid(1000000 + i)));
  }
  std::shared_ptr<BinaryIdMapper> mapper;
  auto lines = stderr_lines([&] { mapper = open_mapper(params); });
  ASSERT_TRUE(mapper);
  ASSERT_EQ(lines.size(), 4u);  // three repairs, then the summary
  for (size_t k = 0; k < 3; ++k) {
    const uint64_t i = std::vector<uint64_t>{kPairs, kPairs + 1, kPairs + 3}[k];
    EXPECT_TRUE(lines[k].find("int_to_uuid[" + std::to_string(i) +
                              "] holds " + text(1000000 + i)) !=
                std::string::npos)
        << lines[k];
  }
  EXPECT_TRUE(lines[3].find(
                  "re-verify PASSED (60003 forward + 60003 reverse)") !=
              std::string::npos)
      << lines[3];
  mapper.reset();

  // Two slots far apart overwritten with other UUIDs: the refusal names the
  // one whose uuid_to_int entry a sequential walk of the store meets first,
  // and nothing is written.
  const uint64_t ints[2] = {5, kPairs - 2};
  {
    auto i2u = open_int_to_uuid(params);
    ASSERT_OK(i2u->put(ints[0], uuid(2000000)));
    ASSERT_OK(i2u->put(ints[1], uuid(2000001)));
  }
  std::optional<uint64_t> first;
  open_uuid_to_int(params)->for_each_live(
      [&](ShadowPageMmapKv::Key key, std::span<const uint8_t>) {
        for (uint64_t i : ints)
          if (!first && std::equal(key.begin(), key.end(), uuid(i).begin()))
            first = i;
      });
  ASSERT_TRUE(first);
  const auto before = sequences(params);
  auto refused = BinaryIdMapper::open_existing(fs(), params);
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.error().kind(), Kind::kInconsistencyAtOpen);
  EXPECT_EQ(refused.error().message(),
            "inconsistency at open: uuid_to_int says int=" +
                std::to_string(*first) + " but int_to_uuid[" +
                std::to_string(*first) + "] holds a different UUID");
  EXPECT_EQ(sequences(params), before);
}


TEST(BinaryIdMapperOpen,
     RefusesHistoriesNoPowerCutLeavesBeforeWritingAnything) {
  struct Case {
    const char* name;
    std::function<void(const BinaryIdMapperParams&)> corrupt;
    std::string text;
  };
  const Case cases[] = {
      {"two torn mints claim one int",
       [](const BinaryIdMapperParams& p) {
         auto u2i = open_uuid_to_int(p);
         ASSERT_OK(u2i->put(uuid(10), int_value(p, 5)));
         ASSERT_OK(u2i->put(uuid(11), int_value(p, 5)));
       },
       "torn-pair repair refused: two mint completions claim int=5 — a legal "
       "mint never shares an int; this is corruption, not a power cut"},
      {"a torn mint far past the watermark",
       [](const BinaryIdMapperParams& p) {
         ASSERT_OK(open_uuid_to_int(p)->put(uuid(10), int_value(p, 1048579)));
       },
       "torn-pair repair refused: uuid_to_int claims int=1048579 for " +
           text(10) +
           " but the derived watermark is 3 (repair headroom 1048576) — a "
           "torn mint's int comes from the allocator and cannot sit this far "
           "past every durable record; this is corruption, not a power cut"},
      {"two torn mints claim one UUID",
       [](const BinaryIdMapperParams& p) {
         auto i2u = open_int_to_uuid(p);
         ASSERT_OK(i2u->put(5, uuid(10)));
         ASSERT_OK(i2u->put(6, uuid(10)));
       },
       "torn-pair repair refused: two mint completions claim UUID " + text(10) +
           " — a legal history cannot leave one UUID torn twice; this is "
           "corruption, not a power cut"},
      {"uuid_to_int names a slot holding another UUID",
       [](const BinaryIdMapperParams& p) {
         ASSERT_OK(open_uuid_to_int(p)->put(uuid(10), int_value(p, 1)));
       },
       "uuid_to_int says int=1 but int_to_uuid[1] holds a different UUID"},
      {"one UUID in two slots",
       [](const BinaryIdMapperParams& p) {
         ASSERT_OK(open_int_to_uuid(p)->put(5, uuid(0)));
       },
       "int_to_uuid[5] maps to a UUID whose uuid_to_int entry points to "
       "int=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const BinaryIdMapperParams params = three_pairs(dir);
    c.corrupt(params);
    const auto before = sequences(params);
    std::vector<std::string> lines;
    lines = stderr_lines([&] {
      auto refused = BinaryIdMapper::open_existing(fs(), params);
      ASSERT_FALSE(refused.is_ok());
      EXPECT_EQ(refused.error().kind(), Kind::kInconsistencyAtOpen);
      EXPECT_EQ(refused.error().message(), "inconsistency at open: " + c.text);
    });
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(sequences(params), before);
    // The unverified opening still serves the stores as they are.
    EXPECT_TRUE(open_mapper(params, false));
  }
}

TEST(BinaryIdMapperOpen, ValueWidthMismatchIsRefusedOnlyByTheVerifiedOpening) {
  TempDir dir;
  BinaryIdMapperParams params = small_params(dir.path(), IdSpace::kU32);
  params.value_size = 8;  // an 8-byte uuid_to_int beside a narrow base
  {
    auto mapper = open_mapper(params, false);
    ASSERT_TRUE(mapper);
    EXPECT_EQ(mapper->id_space(), IdSpace::kU32);
  }
  auto refused = BinaryIdMapper::open_existing(fs(), params);
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.error().message(),
            "inconsistency at open: uuid_to_int.mkv val_size=8 but "
            "int_to_uuid.bin id_space=U32 (expected 4-byte ints)");
  EXPECT_TRUE(open_mapper(params, false));

  // Existing files decide the id space, whatever is asked: U64 stores
  // opened with U32 parameters agree with each other and serve as U64.
  TempDir wide_dir;
  three_pairs(wide_dir, IdSpace::kU64);
  auto mapper = open_mapper(small_params(wide_dir.path(), IdSpace::kU32));
  ASSERT_TRUE(mapper);
  EXPECT_EQ(mapper->id_space(), IdSpace::kU64);
  EXPECT_EQ(int_of(*mapper, uuid(2)), 2);
}

// Files that held acknowledged mappings, gone: the store refuses to open,
// and never recreates them empty.
TEST(BinaryIdMapperOpen, LostStoreFilesAreRefusedNotRecreatedEmpty) {
  struct Case {
    const char* name;
    bool uuid_to_int;  // which store is damaged
    std::function<void(const std::string& dir)> damage;
    std::string missing;  // a file that must not come back
    Kind kind;
  };
  const Case cases[] = {
      {"uuid_to_int head lost beside its files", true,
       [](const std::string& d) { std::filesystem::remove(d + "/head"); },
       "head", Kind::kShadowPageKv},
      {"int_to_uuid head lost beside its files", false,
       [](const std::string& d) { std::filesystem::remove(d + "/head"); },
       "head", Kind::kShadowPageI2u},
      {"uuid_to_int base of a compacted generation lost", true,
       [](const std::string& d) {
         std::filesystem::rename(d + "/delta-1.log", d + "/delta-2.log");
         i2u_testing::write_text(
             d + "/head",
             i2u_testing::head_text("base-1.mkv", "delta-2.log", "1"));
       },
       "base-1.mkv", Kind::kShadowPageKv},
      {"int_to_uuid base of a compacted generation lost", false,
       [](const std::string& d) {
         std::filesystem::rename(d + "/delta-1.log", d + "/delta-2.log");
         i2u_testing::write_text(
             d + "/head",
             i2u_testing::head_text("base-1.bin", "delta-2.log", "1"));
       },
       "base-1.bin", Kind::kInvalidFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const BinaryIdMapperParams params = three_pairs(dir);
    const std::string store_dir =
        c.uuid_to_int ? params.uuid_to_int_path : params.int_to_uuid_path;
    c.damage(store_dir);
    for (bool verify : {false, true}) {
      auto refused = verify ? BinaryIdMapper::open_existing(fs(), params)
                            : BinaryIdMapper::open_or_create(fs(), params);
      ASSERT_FALSE(refused.is_ok());
      EXPECT_EQ(refused.error().kind(), c.kind) << refused.error().message();
      EXPECT_FALSE(std::filesystem::exists(store_dir + "/" + c.missing));
    }
  }
}

// The two stores open side by side when both exist; their lines still come
// out as in sequence (uuid_to_int's first), and a refused uuid_to_int store
// is the error, with no int_to_uuid store made for it.
TEST(BinaryIdMapperOpen, StoresOpenedSideBySideNarrateAndFailAsInSequence) {
  TempDir dir;
  const BinaryIdMapperParams params = three_pairs(dir);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::filesystem::resize_file(params.uuid_to_int_path + "/base-0.mkv", 100);
    std::filesystem::resize_file(params.int_to_uuid_path + "/base-0.bin", 100);
    std::shared_ptr<BinaryIdMapper> mapper;
    const std::vector<std::string> lines =
        stderr_lines([&] { mapper = open_mapper(params); });
    ASSERT_TRUE(mapper);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("[tavrin] uuid_to_int base store " +
                                     params.uuid_to_int_path +
                                     "/base-0.mkv is TORN at open"))
        << lines[0];
    EXPECT_TRUE(lines[1].starts_with("[tavrin] int_to_uuid base store " +
                                     params.int_to_uuid_path +
                                     "/base-0.bin is TORN at open"))
        << lines[1];
    for (uint64_t n = 0; n < 3; ++n)
      EXPECT_EQ(int_of(*mapper, uuid(n)), int64_t(n));
  }

  for (bool partner_exists : {true, false}) {
    SCOPED_TRACE(partner_exists ? "int_to_uuid exists" : "no int_to_uuid");
    BinaryIdMapperParams refused_params = params;
    refused_params.bucket_capacity = 0;
    if (!partner_exists) refused_params.int_to_uuid_path = dir.file("absent");
    for (bool verify : {false, true}) {
      auto refused = verify
                         ? BinaryIdMapper::open_existing(fs(), refused_params)
                         : BinaryIdMapper::open_or_create(fs(), refused_params);
      ASSERT_FALSE(refused.is_ok());
      EXPECT_EQ(refused.error().kind(), Kind::kShadowPageKv)
          << refused.error().message();
      EXPECT_EQ(
          std::filesystem::exists(refused_params.int_to_uuid_path + "/head"),
          partner_exists);
    }
  }
}

// The one delta log of a store directory that has not been rotated.
std::string delta_log_of(const std::string& store_dir) {
  std::string found;
  for (const auto& entry : std::filesystem::directory_iterator(store_dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("delta-") && name.ends_with(".log")) {
      EXPECT_TRUE(found.empty()) << "two delta logs in " << store_dir;
      found = entry.path().string();
    }
  }
  EXPECT_FALSE(found.empty()) << "no delta log in " << store_dir;
  return found;
}

// One bit of the record at `index` of a delta log flipped (inside its
// second field, so the length and kind stay plausible and only the CRC
// fails).
void flip_record(const std::string& log, uint64_t index) {
  std::string bytes = durable::testing::read_bytes(log);
  bytes[4096 + index * 52 + 40] ^= 0x04;
  durable::testing::write_bytes(log, bytes);
}

// 100 mints made durable by a flush, then
// damage to one or both delta logs. Damage in the middle of a log is not a
// power cut: neither opening serves the prefix before it, which would drop
// the acknowledged UUIDs after it and hand their ints out again. Damage to
// the last record is a torn tail, dropped as ever; the verified opening then
// completes a pair from the surviving half, and no int is handed out twice.
TEST(BinaryIdMapperOpen, DamagedDeltaLogsAreRefusedTornTailsAreDropped) {
  struct Case {
    const char* name;
    uint64_t record;  // which record is damaged
    bool uuid_to_int, int_to_uuid;
    Kind refused;      // kIo: opens
    uint64_t next_int;  // after the verified opening, when it opens
  };
  const Case cases[] = {
      {"both logs, record 50", 50, true, true, Kind::kShadowPageKv, 0},
      {"uuid_to_int log, record 50", 50, true, false, Kind::kShadowPageKv, 0},
      {"int_to_uuid log, record 50", 50, false, true, Kind::kShadowPageI2u, 0},
      {"both logs, last record", 99, true, true, Kind::kIo, 99},
      {"int_to_uuid log, last record", 99, false, true, Kind::kIo, 100},
      {"uuid_to_int log, last record", 99, true, false, Kind::kIo, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    BinaryIdMapperParams params = small_params(dir.path());
    params.int_to_uuid_size = 4096 + 24 * 256;
    {
      auto mapper = open_mapper(params, false);
      ASSERT_TRUE(mapper);
      ASSERT_OK(mapper->set_log_durability(durable::LogDurability::kDeferred));
      for (uint64_t n = 0; n < 100; ++n)
        ASSERT_EQ(*mapper->get_or_assign(uuid(n)), n);
      ASSERT_OK(mapper->flush());
    }
    const std::string u2i_log = delta_log_of(params.uuid_to_int_path);
    const std::string i2u_log = delta_log_of(params.int_to_uuid_path);
    if (c.uuid_to_int) flip_record(u2i_log, c.record);
    if (c.int_to_uuid) flip_record(i2u_log, c.record);

    if (c.refused != Kind::kIo) {
      const std::string u2i_bytes = durable::testing::read_bytes(u2i_log);
      const std::string i2u_bytes = durable::testing::read_bytes(i2u_log);
      const std::string named =
          (c.uuid_to_int ? u2i_log : i2u_log) + " at offset " +
          std::to_string(4096 + c.record * 52) + ": CRC mismatch";
      for (bool verify : {false, true}) {
        auto refused = verify ? BinaryIdMapper::open_existing(fs(), params)
                              : BinaryIdMapper::open_or_create(fs(), params);
        ASSERT_FALSE(refused.is_ok());
        EXPECT_EQ(refused.error().kind(), c.refused);
        EXPECT_NE(refused.error().message().find(
                      "delta log: rotating_log damaged frame: " + named),
                  std::string::npos)
            << refused.error().message();
      }
      EXPECT_TRUE(durable::testing::read_bytes(u2i_log) == u2i_bytes);
      EXPECT_TRUE(durable::testing::read_bytes(i2u_log) == i2u_bytes);
      continue;
    }

    std::shared_ptr<BinaryIdMapper> mapper;
    (void)stderr_lines([&] { mapper = open_mapper(params); });
    ASSERT_TRUE(mapper);
    EXPECT_EQ(mapper->next_int(), c.next_int);
    for (uint64_t n = 0; n < 99; ++n) EXPECT_EQ(int_of(*mapper, uuid(n)), n);
    // The next mint takes an int no UUID holds.
    const uint64_t minted = *mapper->get_or_assign(uuid(1000));
    EXPECT_EQ(minted, c.next_int);
    for (uint64_t n = 0; n < 100; ++n) {
      if (n == minted) continue;
      EXPECT_NE(int_of(*mapper, uuid(n)), int64_t(minted));
    }
  }
}

}  // namespace binary_id_mapper_open_test
}  // namespace
}  // namespace tavrin::id_mapping
