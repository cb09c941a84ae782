/*
 * Checks VerbIdNamespace, which maps verb-id texts to dense ints, in its in-memory and persistent
 * forms. In memory a text is keyed as spelled, while the persistent form takes canonical UUIDs and
 * keys them by their 16 bytes, so letter case matters in one and not in the other. The helpers
 * open a namespace, assign and look up, turning errors into test failures so that the tests can
 * compare plain ints. Persistent tests end the first namespace's scope before they reopen or alter
 * its directory, and then check that ints survive, or that a mismatched width or store is refused.
 */
#include "graph/verb_id_namespace.h"

#include <filesystem>
#include <set>
#include <thread>

#include "test_util.h"

namespace tavrin::graph {
namespace {
namespace verb_id_namespace_test {

using ::tavrin::testing::TempDir;

// These two constants differ only in letter case. The in-memory tests expect two ints for them,
// the persistent tests one.
constexpr const char* kLower = "550e8400-e29b-41d4-a716-446655440000";
constexpr const char* kUpper = "550E8400-E29B-41D4-A716-446655440000";

durable::FileSystem& fs() { return durable::posix_file_system(); }

// A failed open records a test failure and returns null without ending the test, so callers assert
// the pointer before using it.
std::shared_ptr<VerbIdNamespace> open_ok(const std::string& dir,
                                         IdSpace space) {
  auto opened = VerbIdNamespace::open_persistent(fs(), dir, space);
  EXPECT_TRUE(opened.is_ok()) << opened.error().message();
  return opened.is_ok() ? std::move(*opened) : nullptr;
}

// UINT64_MAX can stand for failure because the ceiling test puts the largest int handed out at
// UINT64_MAX - 1.
uint64_t assign(VerbIdNamespace& ns, std::string_view id) {
  auto v = ns.get_or_assign(id);
  EXPECT_TRUE(v.is_ok()) << v.error().message();
  return v.is_ok() ? *v : UINT64_MAX;
}

// An error and an absent id both come back as nullopt, but an error also records a failure. In a
// passing test nullopt therefore means a successful lookup that found nothing.
std::optional<uint64_t> look(const VerbIdNamespace& ns, std::string_view id) {
  auto v = ns.lookup(id);
  EXPECT_TRUE(v.is_ok()) << v.error().message();
  return v.is_ok() ? *v : std::nullopt;
}

// Rebuilds the whole message, including the refused text between the quotes, so any change of
// wording in the library has to be made here too.
std::string invalid_text(std::string_view id) {
  return "VerbIdNamespace: invalid verb-id \u2014 verb-id must be a canonical "
         "UUID string (e.g. '550e8400-e29b-41d4-a716-446655440000'); got: '" +
         std::string(id) + "'";
}

// The empty text hashes to the 64-bit FNV-1a offset basis, 0xcbf29ce484222325, whose low byte 0x25
// is 37 and below 64. For "a" the hash ends in 0x8c, which is 140, and 140 & 63 = 12.
TEST(VerbIdNamespace, ShardIsTheLowSixBitsOfFnv1a) {
  struct Case {
    const char* text;
    size_t shard;
  } cases[] = {{"", 37}, {"a", 12}, {"relatedTo", 17}, {kLower, 8}};
  for (const Case& c : cases)
    EXPECT_EQ(verb_id_shard(c.text), c.shard) << c.text;
}

TEST(VerbIdNamespace, InMemoryAssignsInArrivalOrder) {
  auto ns = VerbIdNamespace::in_memory(IdSpace::kU32);
  EXPECT_EQ(ns->form(), VerbIdNamespace::Form::kInMemory);
  // (text, int expected; lookups never assign and never move the counter).
  struct Step {
    bool lookup;
    // A std::string with an explicit length keeps the embedded NUL. Read as a C string, "a\0b"
    // would end after "a" and share its int, whereas the table expects 5 for one and 6 for the
    // other.
    std::string text;
    std::optional<uint64_t> expected;
  } steps[] = {
      {true, "first", std::nullopt},
      {false, "first", 0},
      {false, "second", 1},
      {false, "first", 0},
      {true, "third", std::nullopt},
      {false, kLower, 2},
      {false, kUpper, 3},  // no UUID parsing: another text, another int
      {false, "", 4},      // any text is a verb id
      {false, std::string("a\0b", 3), 5},
      {false, "a", 6},
      {true, "second", 1},
      {true, std::string("a\0c", 3), std::nullopt},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.text);
    if (s.lookup) {
      EXPECT_EQ(look(*ns, s.text), s.expected);
    } else {
      // Assigning steps must carry an expected int, since it is dereferenced here. Only lookup
      // steps may leave it as nullopt.
      EXPECT_EQ(assign(*ns, s.text), *s.expected);
    }
  }
  // Int 0 was assigned to "first" above, yet the in-memory form has no UUID bytes to give back for
  // it.
  EXPECT_EQ(ns->uuid_of(0), std::nullopt);
  EXPECT_TRUE(ns->run_maintenance(std::chrono::seconds(1)).empty());
  EXPECT_TRUE(ns->maintenance_status().empty());
}

TEST(VerbIdNamespace, InMemoryCeilingRefusesNewTextsOnly) {
  struct Case {
    IdSpace space;
    // This is one below the type's maximum: for U32, 4294967294 is handed out and 4294967295 is
    // not.
    uint64_t last;  // the largest int the space hands out
    const char* text;
  } cases[] = {
      {IdSpace::kU32, 4294967294u,
       "VerbIdNamespace: in-memory namespace exhausted at IdSpace ceiling "
       "(U32)"},
      {IdSpace::kU64, UINT64_MAX - 1,
       "VerbIdNamespace: in-memory namespace exhausted at IdSpace ceiling "
       "(U64)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting the counter at the last int lets one assignment reach the ceiling, with no need to
    // mint billions of ints first.
    auto ns = VerbIdNamespace::in_memory_starting_at(c.space, c.last);
    EXPECT_EQ(assign(*ns, "known"), c.last);
    // Refused again and again: the counter never wraps back to 0.
    for (int i = 0; i < 3; ++i) {
      auto refused = ns->get_or_assign("new-" + std::to_string(i));
      ASSERT_FALSE(refused.is_ok());
      EXPECT_EQ(refused.error().kind(),
                VerbIdNamespaceError::Kind::kInMemoryExhausted);
      EXPECT_EQ(refused.error().message(), c.text);
      // A refused text must leave no entry behind, or a later lookup would return an int that was
      // not handed out.
      EXPECT_EQ(look(*ns, "new-" + std::to_string(i)), std::nullopt);
    }
    // A known text is answered from its existing entry, so exhaustion does not affect it.
    EXPECT_EQ(assign(*ns, "known"), c.last);
  }
}

TEST(VerbIdNamespace, InMemoryConcurrentCallersGetOneIntPerText) {
  auto ns = VerbIdNamespace::in_memory(IdSpace::kU64);
  constexpr int kThreads = 4;
  constexpr int kTexts = 2003;  // prime: every stride below visits all
  // Rows and columns are sized before the threads start, and each thread writes only its own row,
  // so the vector needs no lock.
  std::vector<std::vector<uint64_t>> seen(kThreads,
                                          std::vector<uint64_t>(kTexts));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Every thread asks for every text, in its own order.
      for (int i = 0; i < kTexts; ++i) {
        // The strides are 1, 3, 5 and 7, none a multiple of 2003, so each thread reaches each text
        // once. Thread 1 starts with 7, 10, 13, while thread 0 goes 0, 1, 2.
        const int n = (i * (2 * t + 1) + t * 7) % kTexts;
        auto v = ns->get_or_assign("verb-" + std::to_string(n));
        // Failures are stored as UINT64_MAX and surface after the join: either the threads
        // disagree on a text, or the largest int is no longer 2002.
        seen[t][n] = v.is_ok() ? *v : UINT64_MAX;
      }
    });
  for (auto& th : threads) th.join();
  std::set<uint64_t> ints;
  for (int n = 0; n < kTexts; ++n) {
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(seen[t][n], seen[0][n]) << n;
    ints.insert(seen[0][n]);
  }
  // A permutation of 0 .. kTexts - 1: no int lost or handed out twice.
  ASSERT_EQ(ints.size(), size_t{kTexts});
  // With 2003 distinct unsigned ints, a largest value of 2002 leaves no room for gaps, so this and
  // the size check together prove the range.
  EXPECT_EQ(*ints.rbegin(), uint64_t{kTexts - 1});
}

TEST(VerbIdNamespace, PersistentTakesCanonicalUuidsOfEitherCase) {
  TempDir dir;
  {
    // The inner scope destroys this namespace before the directory is opened again, so the later
    // lookups read what was stored and not this object's memory.
    auto ns = open_ok(dir.path(), IdSpace::kU32);
    ASSERT_TRUE(ns);
    EXPECT_EQ(ns->form(), VerbIdNamespace::Form::kPersistent);
    EXPECT_EQ(look(*ns, kLower), std::nullopt);
    EXPECT_EQ(assign(*ns, kLower), 0u);
    EXPECT_EQ(assign(*ns, kUpper), 0u);  // the same 16 bytes
    EXPECT_EQ(assign(*ns, "00000000-0000-0000-0000-000000000001"), 1u);
    EXPECT_EQ(look(*ns, kUpper), 0u);
    auto bytes = ns->uuid_of(0);
    ASSERT_TRUE(bytes.has_value());
    // The bytes carry no letter case, so formatting gives the lowercase spelling whichever one was
    // assigned.
    EXPECT_EQ(durable::format_uuid(*bytes), kLower);
    EXPECT_EQ(ns->uuid_of(2), std::nullopt);
  }
  // Reopened: the same ints, and the next new one follows them.
  auto ns = open_ok(dir.path(), IdSpace::kU32);
  ASSERT_TRUE(ns);
  EXPECT_EQ(look(*ns, kLower), 0u);
  EXPECT_EQ(look(*ns, "00000000-0000-0000-0000-000000000001"), 1u);
  EXPECT_EQ(assign(*ns, "ffffffff-ffff-ffff-ffff-ffffffffffff"), 2u);
  // Each store is a directory in spite of its file-like extension, which is why the tests below
  // delete them with remove_all.
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("verb-uuid-to-int.mkv")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("verb-int-to-uuid.bin")));
}

TEST(VerbIdNamespace, PersistentRefusesOtherTexts) {
  TempDir dir;
  auto ns = open_ok(dir.path(), IdSpace::kU32);
  ASSERT_TRUE(ns);
  // The first two texts and the one with a brace are 36 bytes long, so a length check alone would
  // let them through.
  const std::string refused[] = {
      "55-e8400-e29b-41d4-a716-446655440000",  // a fifth dash
      "550e8400-e29b-41d4-a716-44665544000g",  // a 'g'
      "550e8400e29b41d4a716446655440000",      // no dashes
      "550e8400-e29b-41d4-a716-44665544000",   // 35 bytes
      "{50e8400-e29b-41d4-a716-446655440000", "",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    auto v = ns->get_or_assign(text);
    ASSERT_FALSE(v.is_ok());
    EXPECT_EQ(v.error().kind(), VerbIdNamespaceError::Kind::kInvalidVerbId);
    EXPECT_EQ(v.error().message(), invalid_text(text));
    // The two calls differ on a malformed text: get_or_assign returns an error, while lookup
    // succeeds and reports that nothing is there.
    EXPECT_EQ(look(*ns, text), std::nullopt);
  }
  // Nothing was minted by the refusals.
  EXPECT_EQ(assign(*ns, kLower), 0u);
}

TEST(VerbIdNamespace, PersistentWidthIsFixedAtCreation) {
  struct Case {
    IdSpace created, requested;
    const char* text;
  } cases[] = {
      {IdSpace::kU32, IdSpace::kU64,
       "VerbIdNamespace: IdSpace mismatch \u2014 on disk = U32, requested = "
       "U64; this directory was created with a different verb-id width and "
       "cannot be reopened under the new one (run the offline migrator)"},
      {IdSpace::kU64, IdSpace::kU32,
       "VerbIdNamespace: IdSpace mismatch \u2014 on disk = U64, requested = "
       "U32; this directory was created with a different verb-id width and "
       "cannot be reopened under the new one (run the offline migrator)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case gets a fresh directory, because the first opening fixes the width.
    TempDir dir;
    {
      auto ns = open_ok(dir.path(), c.created);
      ASSERT_TRUE(ns);
      EXPECT_EQ(ns->id_space(), c.created);
      EXPECT_EQ(assign(*ns, kLower), 0u);
    }
    auto other =
        VerbIdNamespace::open_persistent(fs(), dir.path(), c.requested);
    ASSERT_FALSE(other.is_ok());
    EXPECT_EQ(other.error().kind(),
              VerbIdNamespaceError::Kind::kIdSpaceMismatch);
    EXPECT_EQ(other.error().message(), c.text);
    // The directory still opens with its own width, its ints intact.
    auto again = open_ok(dir.path(), c.created);
    ASSERT_TRUE(again);
    EXPECT_EQ(look(*again, kLower), 0u);
  }
}

TEST(VerbIdNamespace, ADamagedMapperIsRefusedNotReplaced) {
  // A uuid_to_int store of 4-byte ints beside an int_to_uuid store of
  // 8-byte ones: the mapper's own checks refuse the pair, which an opening
  // without them would take.
  TempDir narrow, wide;
  {
    // Both namespaces must be gone before their directories are moved about, hence the scope.
    auto a = open_ok(narrow.path(), IdSpace::kU32);
    auto b = open_ok(wide.path(), IdSpace::kU64);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(assign(*a, kLower), 0u);
  }
  // The target has to go first, since renaming a directory onto a non-empty one fails.
  std::filesystem::remove_all(narrow.file("verb-int-to-uuid.bin"));
  std::filesystem::rename(wide.file("verb-int-to-uuid.bin"),
                          narrow.file("verb-int-to-uuid.bin"));
  auto opened =
      VerbIdNamespace::open_persistent(fs(), narrow.path(), IdSpace::kU32);
  ASSERT_FALSE(opened.is_ok());
  EXPECT_EQ(opened.error().kind(), VerbIdNamespaceError::Kind::kBinaryIdMapper);
  EXPECT_NE(opened.error().cause(), nullptr);
  // A search backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(opened.error().message().rfind("BinaryIdMapper: ", 0), 0u)
      << opened.error().message();
  EXPECT_NE(opened.error().message().find("val_size=4"), std::string::npos)
      << opened.error().message();
  // Refused again on the next opening: nothing was created over it.
  EXPECT_FALSE(
      VerbIdNamespace::open_persistent(fs(), narrow.path(), IdSpace::kU32)
          .is_ok());
}

TEST(VerbIdNamespace, OneStoreDirectoryLeftByAnInterruptedCreationOpens) {
  TempDir dir;
  {
    auto ns = open_ok(dir.path(), IdSpace::kU32);
    ASSERT_TRUE(ns);
  }
  // Nothing was assigned before this store is removed, so the reopened namespace creates no
  // conflict and its first int is still 0.
  std::filesystem::remove_all(dir.file("verb-int-to-uuid.bin"));
  auto ns = open_ok(dir.path(), IdSpace::kU32);
  ASSERT_TRUE(ns);
  EXPECT_EQ(assign(*ns, kLower), 0u);
}

TEST(VerbIdNamespace, PersistentMaintenanceRowsNameTheVerbStores) {
  TempDir dir;
  auto ns = open_ok(dir.path(), IdSpace::kU64);
  ASSERT_TRUE(ns);
  EXPECT_EQ(assign(*ns, kLower), 0u);
  // Both passes run while this list is being built, the ordinary one first, and the loop then
  // checks their rows. Row order counts as well: uuid_to_int comes before int_to_uuid.
  for (const auto& rows :
       {ns->run_maintenance(std::chrono::seconds(5)),
        ns->run_forced_maintenance(std::chrono::seconds(5))}) {
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].store, "verb-uuid_to_int");
    EXPECT_EQ(rows[1].store, "verb-int_to_uuid");
  }
  auto status = ns->maintenance_status();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].store, "verb-uuid_to_int");
  EXPECT_EQ(status[1].store, "verb-int_to_uuid");
  // The passes leave the mapping as it was.
  EXPECT_EQ(look(*ns, kLower), 0u);
}

}  // namespace verb_id_namespace_test
}  // namespace
}  // namespace tavrin::graph
