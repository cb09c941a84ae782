// Opening an int_to_uuid store over damaged or partial directories: the
// generation-0 heal of a torn or missing base, the refusals at later
// generations, heads that are missing, half-written or malformed, and bases
// or logs that are not what they claim.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/coding.h"
#include "id_mapping/mapper/id_store_errors.h"
#include "id_mapping/i2u_store_test_util.h"
#include "id_mapping/int_to_uuid/shadow_page_i2u_store.h"
#include "test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace shadow_page_i2u_open_test {

using namespace i2u_testing;
using ::tavrin::testing::TempDir;
using Kind = ShadowPageI2uError::Kind;

// Prepares store directories by hand or by damaging a real store, opens them, and checks whether
// the open heals or refuses, what it says, and which files it leaves. The dividing line is the
// generation: at 0 the delta log still holds every mutation, so a lost base can be rebuilt from
// it, while a later base holds folded content that the log no longer has. Refusals must leave the
// evidence alone. Each Damage pairs a way to tear a base file with the class name the store must
// report for it, and both torn-base tests run through all of them.
struct Damage {
  const char* torn_class;
  void (*apply)(const std::string& path);
};

const Damage kDamages[] = {
    {"truncated-below-header",
     [](const std::string& p) { std::filesystem::resize_file(p, 100); }},
    {"zeroed-magic",
     [](const std::string& p) {
       // Opening for both reading and writing keeps the rest of the file; output alone would
       // truncate it. The length is passed to write() because the bytes are zeros, which would end
       // a C string at once.
       std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
       f.write("\0\0\0\0", 4);
     }},
    {"truncated-body",  // header says 64 slots, the file holds 63
     [](const std::string& p) {
       std::filesystem::resize_file(p, kSmallBase - 24);
     }},
};

ShadowPageI2uError open_error(const std::string& dir,
                              IdSpace space = IdSpace::kU32) {
  auto r = ShadowPageI2uStore::open_or_create(fs(), dir, kSmallBase, space);
  EXPECT_FALSE(r.is_ok());
  if (r.is_ok()) return ShadowPageI2uError::invariant("(opened)");
  return std::move(r).error();
}

TEST(ShadowPageI2uOpen, TornBaseAtGenerationZeroIsMovedAsideAndRecreated) {
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.torn_class);
    TempDir dir;
    {
      auto store = open_store(dir.path());
      ASSERT_TRUE(store);
      ASSERT_OK(store->put(0, uuid_of(0)));
      // Int 70 lies beyond the 64 slots of the base, so the reopened store must answer it although
      // the recreated base has no slot for it.
      ASSERT_OK(store->put(70, uuid_of(70)));
    }
    const std::string base = dir.file("base-0.bin");
    d.apply(base);
    // Kept to prove below that the file moved aside is the damaged one, byte for byte.
    const std::string damaged = read_text(base);

    ::testing::internal::CaptureStderr();
    auto store = open_store(dir.path());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->get(0), uuid_of(0));
    EXPECT_EQ(store->get(70), uuid_of(70));
    EXPECT_EQ(store->len(), 2u);
    EXPECT_EQ(file_size(base), kSmallBase);

    // The rest of the name is not fixed, so the file is found by its prefix; exactly one may
    // exist.
    const auto moved = names_with_prefix(dir.path(), "base-0.bin.torn-");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(read_text(dir.file(moved[0])), damaged);
    EXPECT_EQ(err.rfind("[tavrin] int_to_uuid base store " + base +
                            " is TORN at open (" + d.torn_class + ": ",
                        0),
              0u)
        << err;
    EXPECT_NE(err.find("quarantined to " + dir.file(moved[0]) +
                       " and recreated empty; the delta log replay restores "
                       "every mutation. Open proceeds (FM3 "
                       "quarantine-and-heal).\n"),
              std::string::npos)
        << err;
  }
}

TEST(ShadowPageI2uOpen, TornBaseOfACompactedGenerationRefusesTheOpen) {
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.torn_class);
    TempDir dir;
    // A head written by hand puts the store at generation 3 without running a compaction.
    write_text(dir.file("head"), head_text("base-3.bin", "delta-4.log", "3"));
    const std::string base = dir.file("base-3.bin");
    // Holds int 1 with watermark 2, so the file is a valid base until the damage is applied.
    write_base(base, IdSpace::kU32, 64, {1}, 2);
    d.apply(base);
    const uint64_t size = file_size(base);

    ShadowPageI2uError e = open_error(dir.path());
    ASSERT_EQ(e.kind(), Kind::kBaseStore);
    ASSERT_NE(e.base_error(), nullptr);
    EXPECT_EQ(e.base_error()->kind(), BinaryIdMapperError::Kind::kTornAtOpen);
    EXPECT_EQ(e.base_error()->torn_class(), d.torn_class);
    const std::string m = e.message();
    EXPECT_EQ(m.rfind("shadow_page_i2u_store base store: torn at open (" +
                          std::string(d.torn_class) + "): int_to_uuid ",
                      0),
              0u)
        << m;
    EXPECT_NE(m.find(" — but " + base +
                     " belongs to compacted generation 3 and held folded "
                     "content a legal power cut cannot zero"),
              std::string::npos)
        << m;
    EXPECT_NE(m.find("heal route: quarantine the store directory aside"),
              std::string::npos);
    EXPECT_EQ(file_size(base), size);  // left as found
    // Unlike at generation 0, nothing is renamed: moving the base aside would leave the head
    // naming a file that is gone.
    EXPECT_TRUE(names_with_prefix(dir.path(), "base-3.bin.torn").empty());
  }
}

TEST(ShadowPageI2uOpen, MissingBaseIsCreatedOnlyAtGenerationZero) {
  TempDir dir;
  {
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    ASSERT_OK(store->put(4, uuid_of(4)));
  }
  // The put of 4 is still in the delta log, so the base can be created empty and the answer comes
  // from the replay.
  std::filesystem::remove(dir.file("base-0.bin"));
  {
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->get(4), uuid_of(4));
    EXPECT_TRUE(exists(dir.file("base-0.bin")));
  }

  TempDir later;
  write_text(later.file("head"), head_text("base-2.bin", "delta-3.log", "2"));
  ShadowPageI2uError e = open_error(later.path());
  ASSERT_EQ(e.kind(), Kind::kBaseStore);
  EXPECT_EQ(e.base_error()->kind(), BinaryIdMapperError::Kind::kInvalidFile);
  EXPECT_NE(e.message().find("int_to_uuid base " + later.file("base-2.bin") +
                             " is missing but the head names it at compacted "
                             "generation 2"),
            std::string::npos)
      << e.message();
  // The refusal must come before anything is created. An empty base left here would let the next
  // open succeed without the folded entries.
  EXPECT_FALSE(exists(later.file("base-2.bin")));
  EXPECT_FALSE(exists(later.file("delta-3.log")));
}

TEST(ShadowPageI2uOpen, NoHeadBesideStoreFilesIsRefused) {
  struct Case {
    const char* file;
    // The last case has a head with a delta but no base, which must be treated like a missing
    // head.
    const char* head;  // nullptr: no head at all
  };
  const Case cases[] = {
      {"base-0.bin", nullptr},
      {"delta-1.log", nullptr},
      {"delta-5.log.12.archive", nullptr},
      {"base-4.bin", "# tavrin pointer file\ndelta=delta-5.log\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    write_text(dir.file(c.file), "x");
    if (c.head) write_text(dir.file("head"), c.head);
    ShadowPageI2uError e = open_error(dir.path());
    EXPECT_EQ(e.kind(), Kind::kInvariant);
    EXPECT_EQ(e.message().rfind("shadow_page_i2u_store invariant: no head "
                                "names a base in " +
                                    dir.path() +
                                    " but the directory holds store files (" +
                                    c.file + ") — refusing",
                                0),
              0u)
        << e.message();
    EXPECT_EQ(read_text(dir.file(c.file)), "x");
    // Without a head in the case both sides are empty strings, so the comparison then holds
    // trivially.
    EXPECT_EQ(c.head ? read_text(dir.file("head")) : "", c.head ? c.head : "");
  }

  // Files that are not this store's do not stand in the way.
  TempDir other;
  // Names that come close to the store's own: a base already moved aside, another extension, and a
  // delta whose number is not a number. None may block creating a new store.
  for (const char* name :
       {"notes.txt", "base-0.bin.torn-17", "base-0.mkv", "delta-x.log"})
    write_text(other.file(name), "x");
  auto store = open_store(other.path());
  ASSERT_TRUE(store);
  EXPECT_TRUE(exists(other.file("head")));
}

TEST(ShadowPageI2uOpen, HeadContentRefusals) {
  struct Case {
    const char* head;
    const char* message;
  };
  // Each head breaks one rule. 18446744073709551616 is 2^64, one more than a uint64_t holds, so it
  // must be refused and not wrap to 0. The names with a slash would lead out of the store
  // directory or into a subdirectory.
  const Case cases[] = {
      {"base=base-0.bin\ncurrent_generation=0\n",
       "shadow_page_i2u_store invariant: head names a base but no delta"},
      {"base=base-0.bin\ndelta=delta-1.log\n",
       "shadow_page_i2u_store invariant: head missing or unparseable "
       "current_generation"},
      {"base=base-0.bin\ndelta=delta-1.log\ncurrent_generation=-1\n",
       "shadow_page_i2u_store invariant: head missing or unparseable "
       "current_generation"},
      {"base=base-0.bin\ndelta=delta-1.log\ncurrent_generation=\n",
       "shadow_page_i2u_store invariant: head missing or unparseable "
       "current_generation"},
      {"base=base-0.bin\ndelta=delta-1.log\n"
       "current_generation=18446744073709551616\n",
       "shadow_page_i2u_store invariant: head missing or unparseable "
       "current_generation"},
      {"base=../escape.bin\ndelta=delta-1.log\ncurrent_generation=0\n",
       "shadow_page_i2u_store invariant: head names base \"../escape.bin\", "
       "which is not a file inside the store directory"},
      {"base=base-0.bin\ndelta=sub/delta.log\ncurrent_generation=0\n",
       "shadow_page_i2u_store invariant: head names delta \"sub/delta.log\", "
       "which is not a file inside the store directory"},
      {"base=base-0.bin\nbroken line\n",
       "shadow_page_i2u_store head pointer: pointer_file: malformed line 2: "
       "broken line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    TempDir dir;
    write_text(dir.file("head"), c.head);
    EXPECT_EQ(open_error(dir.path()).message(), c.message);
    // The head is checked before any file is made, so a refused open leaves no base behind.
    EXPECT_FALSE(exists(dir.file("base-0.bin")));
  }
}

TEST(ShadowPageI2uOpen, GenerationWithPlusSignAndUnknownKeys) {
  TempDir dir;
  write_text(dir.file("head"),
             "base=base-7.bin\ndelta=delta-8.log\ncurrent_generation=+7\n"
             "owner=someone\n");
  // Written as kU64 while the open below asks for kU32, to show which of the two wins.
  write_base(dir.file("base-7.bin"), IdSpace::kU64, 64, {2}, 3);
  // Supplies the log with no records. At generation 7 a missing log would be refused, as the next
  // test shows.
  append_records(dir.file("delta-8.log"), {});
  auto store = open_store(dir.path(), IdSpace::kU32);
  ASSERT_TRUE(store);
  // A leading plus sign is accepted and read as 7, whereas the minus sign in the test above is
  // refused.
  EXPECT_EQ(store->current_generation(), 7u);
  EXPECT_EQ(store->id_space(), IdSpace::kU64);  // the base's, not the config
  EXPECT_EQ(store->get(2), uuid_of(2));
  EXPECT_EQ(store->len(), 1u);
  EXPECT_EQ(store->next_int_value(), 3u);
}

// A compaction's delta log exists before the head names it: missing later,
// it took acknowledged writes along, unless an archive still holds them.
TEST(ShadowPageI2uOpen, MissingDeltaLogOfACompactedGeneration) {
  TempDir dir;
  write_text(dir.file("head"), head_text("base-2.bin", "delta-3.log", "2"));
  // The base is intact, so the missing log is the only reason left to refuse.
  write_base(dir.file("base-2.bin"), IdSpace::kU32, 64, {1}, 2);
  ShadowPageI2uError e = open_error(dir.path());
  EXPECT_EQ(e.message(),
            "shadow_page_i2u_store invariant: head names delta log " +
                dir.file("delta-3.log") +
                " at generation 2 but the file is missing and has no archive "
                "— the writes since the last compaction are gone. Refusing to "
                "open; heal route: quarantine the store directory aside and "
                "reopen — the empty mapper engages the coordinated rebuild "
                "from canonical (LOST-MAPPER / canonical-coverage guards).");
  // An empty log created here would make the loss invisible to the next open.
  EXPECT_FALSE(exists(dir.file("delta-3.log")));

  // With its records in an archive the log is recreated from them.
  append_records(dir.file("delta-3.log"), {put_record(1, 9)});
  std::filesystem::rename(dir.file("delta-3.log"),
                          dir.file("delta-3.log.1.archive"));
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  // Int 9 comes from the archived record and int 1 from the base, so both sources must be combined
  // to reach a length of 2.
  EXPECT_EQ(store->get(9), uuid_of(9));
  EXPECT_EQ(store->get(1), uuid_of(1));
  EXPECT_EQ(store->len(), 2u);
}

TEST(ShadowPageI2uOpen, InterruptedHeadSwapIsFinishedOrDiscarded) {
  TempDir dir;
  // With head.next and no head, the swap stopped just before its rename, so the open finishes it
  // and the content ends up under head.
  write_text(dir.file("head.next"),
             head_text("base-0.bin", "delta-1.log", "0"));
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  EXPECT_FALSE(exists(dir.file("head.next")));
  EXPECT_EQ(read_text(dir.file("head")),
            head_text("base-0.bin", "delta-1.log", "0"));
  store.reset();

  // Now a head exists, so head.next is a leftover and is dropped. It names generation 1, whose
  // files do not exist; following it would fail the open, and staying at 0 proves it was ignored.
  write_text(dir.file("head.next"),
             head_text("base-1.bin", "delta-2.log", "1"));
  store = open_store(dir.path());
  ASSERT_TRUE(store);
  EXPECT_FALSE(exists(dir.file("head.next")));
  EXPECT_EQ(store->current_generation(), 0u);
}

TEST(ShadowPageI2uOpen, InvalidBaseIsRefusedAndKept) {
  struct Case {
    // Where to write, the value, and how many of its low bytes to write; message is the whole
    // expected error.
    size_t at;
    uint64_t value;
    int width;
    const char* message;
  };
  const Case cases[] = {
      {0, 0x58444955, 4,  // "UIDX"
       "shadow_page_i2u_store base store: invalid file: bad int_to_uuid "
       "magic: [85, 73, 68, 88]"},
      {8, 65, 4,
       "shadow_page_i2u_store base store: invalid file: int_to_uuid header "
       "next_int 65 exceeds capacity_slots 64 — corrupted watermark; refusing "
       "to open (heal path: coordinated rebuild from canonical)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    open_store(dir.path()).reset();
    const std::string base = dir.file("base-0.bin");
    {
      std::fstream f(base, std::ios::in | std::ios::out | std::ios::binary);
      char bytes[8];
      // Encodes all eight bytes, lowest first, so writing the first four gives a 32-bit field.
      // 0x58444955 becomes 85, 73, 68, 88, the bytes in the expected message.
      store_u64(bytes, c.value);
      f.seekp(c.at);
      f.write(bytes, c.width);
    }
    EXPECT_EQ(open_error(dir.path()).message(), c.message);
    EXPECT_EQ(file_size(base), kSmallBase);
    // A wrong but nonzero magic is not a torn write. Even at generation 0, where a zeroed magic is
    // healed, this file is neither moved aside nor recreated.
    EXPECT_TRUE(names_with_prefix(dir.path(), "base-0.bin.torn").empty());
  }
}

// The heal at generation 0 applies to the base alone. The log is what a base is rebuilt from, so a
// header that is not its own stops the open; the bytes of MKVL appear in the message as 77, 75,
// 86, 76.
TEST(ShadowPageI2uOpen, DeltaLogWithAForeignHeaderIsRefused) {
  TempDir dir;
  open_store(dir.path()).reset();
  {
    std::fstream f(dir.file("delta-1.log"),
                   std::ios::in | std::ios::out | std::ios::binary);
    f.write("MKVL", 4);
  }
  EXPECT_EQ(open_error(dir.path()).message(),
            "shadow_page_i2u_store delta log: rotating_log header: bad magic: "
            "expected [73, 50, 85, 68], got [77, 75, 86, 76]");
}

}  // namespace shadow_page_i2u_open_test
}  // namespace
}  // namespace tavrin::id_mapping
