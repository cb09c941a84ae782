/*
 * Runs whole rebuilds in a temporary directory and checks the returned instance, the family
 * reopened from disk, and the names and bytes left in the directory. A family is an index file,
 * optional forward and reverse slot maps, and a stamp recording the size of each member; a rebuild
 * stages new files and renames them into place, the stamp last. Failure cases give a
 * FaultFileSystem to the rebuild alone and inspect the result through the plain posix one. Old and
 * new ints often differ, so that has_int tells which family answers.
 */
#include "vector/rebuild/rebuild.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "durable/fault_file_system.h"
#include "rebuild_fixture.h"
#include "vector/family_files.h"

namespace tavrin::vector {
namespace {
namespace rebuild_test {

using ::tavrin::testing::TempDir;
using namespace rebuild_fixture;

durable::FileSystem& posix() { return durable::posix_file_system(); }

// Gathers the vectors of `slots` in the order listed, repeats included: {2, 0, 2} with kDim 4
// copies floats 8..11, 0..3 and 8..11 again. Each slot must lie within `v`, as nothing here checks
// it.
std::vector<float> pick(const std::vector<float>& v,
                        std::initializer_list<uint32_t> slots) {
  std::vector<float> out;
  for (uint32_t s : slots)
    out.insert(out.end(), v.begin() + s * kDim, v.begin() + (s + 1) * kDim);
  return out;
}

// `a` is taken by value, so the caller's vector keeps its contents.
std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Asks the real file system directly; a missing file throws, which gtest reports as a failure of
// the test.
uint64_t file_size(const std::string& path) {
  return std::filesystem::file_size(path);
}

TEST(Rebuild, InPlaceKeepsListedSlotsThenNewOnesAndLeavesNoStagingNames) {
  TempDir dir;
  const std::string p = dir.file("a.dkan");
  const std::vector<float> old = vectors(6, 1);
  make_family(p, old, {10, 11, 12, 13, 14, 15}, 5);
  auto before = DiskAnnIndex::open_existing(posix(), p, DiskAnnMode::kAuto);
  ASSERT_OK(before);  // an open instance keeps reading what it mapped

  const std::vector<float> fresh = vectors(1, 9);
  // One int per new slot: old slots 2, 0 and 2 become slots 0 to 2 and the fresh vector slot 3.
  // Ints are not carried over from the old family, so old slot 2, once int 12, is now both 20 and
  // 30.
  const std::vector<uint64_t> ids = {20, 10, 30, 21};
  RebuildRequest r = request(p, {2, 0, 2}, fresh, p, &ids);
  r.source_generation = 8.0;
  r.model_id = "acme/encoder";
  r.model_dimension = kDim;
  auto index = run(posix(), r);
  ASSERT_OK(index);

  // The lock file stays behind after a rebuild; it is not a leftover of staging.
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"a.dkan", "a.dkan.lock", "a.familygen",
                                      "a.slotmap", "a.slotrev"}));
  const FamilyOnDisk family = read_family(p);
  EXPECT_EQ(family.vectors, concat(pick(old, {2, 0, 2}), fresh));
  EXPECT_EQ(family.slot_ints, ids);
  // Two separate counters: the source generation is the 8 the caller passed, while the family
  // generation counts rebuilds of this family, 1 from make_family and 2 from this one.
  EXPECT_EQ(family.stamp_generation, 8u);
  EXPECT_EQ(family.family_generation, 2u);

  auto stamp = read_family_stamp(posix(), dir.file("a.familygen"));
  ASSERT_OK(stamp);
  EXPECT_EQ((*stamp)->family, "vector-base");
  EXPECT_EQ((*stamp)->model, (ModelIdentity{"acme/encoder", kDim, {}}));
  // The recorded sizes must equal those on disk now, since opening compares them. The lock and the
  // stamp itself are not listed as members.
  EXPECT_EQ((*stamp)->members,
            Members(EnumeratedMembers{
                "enumerated",
                {{"a.dkan", file_size(p)},
                 {"a.slotmap", file_size(dir.file("a.slotmap"))},
                 {"a.slotrev", file_size(dir.file("a.slotrev"))}}}));

  // The new instance: its maps, and the rebuild's repair outcome.
  EXPECT_TRUE((*index)->slotmap_ready());
  EXPECT_EQ((*index)->slot_ids_for_slots(std::vector<uint32_t>{0, 3}),
            (std::vector<uint64_t>{20, 21}));
  EXPECT_TRUE((*index)->has_int(30));
  EXPECT_FALSE((*index)->has_int(11));
  EXPECT_TRUE((*index)->last_repair_outcome().has_value());
  // The watermark is the stamp's source generation, not its family generation.
  EXPECT_EQ(*(*index)->watermark(posix()), 8u);
  // The old instance still answers from the old file.
  EXPECT_EQ((*before)->size(), 6u);
  EXPECT_TRUE((*before)->has_int(11));
}

TEST(Rebuild, FamilyGenerationsCountUpAndRestartAfterABrokenStamp) {
  TempDir dir;
  const std::string p = dir.file("b.idx");
  const std::vector<float> v = vectors(3, 2);
  // No existing index is named in either round, so the second can only count on from the stamp
  // found at the output path.
  for (uint64_t expected : {1, 2}) {
    ASSERT_OK(run(posix(), request(std::nullopt, {}, v, p)));
    EXPECT_EQ(read_family(p).family_generation, expected);
  }
  // JSON cut off in the middle. The temporary stream closes at the end of this statement, so the
  // bytes are on disk before the open below.
  std::ofstream(dir.file("b.familygen"), std::ios::trunc) << "{\"family\":";
  // The broken stamp does not stop the index from opening, but its
  // watermark says so.
  auto broken = DiskAnnIndex::open_existing(posix(), p, DiskAnnMode::kAuto);
  ASSERT_OK(broken);
  auto mark = (*broken)->watermark(posix());
  ASSERT_FALSE(mark.is_ok());
  // Searching backwards from position 0 makes rfind a test for a prefix; what follows it is the
  // parser's own wording and is left open.
  EXPECT_EQ(mark.error().message().rfind(
                "watermark: family stamp unreadable: familygen stamp " +
                    dir.file("b.familygen") + " present but unparseable: ",
                0),
            0u)
      << mark.error().message();
  // An unreadable stamp gives no number to count on from, and it must not block the rebuild that
  // replaces it.
  ASSERT_OK(run(posix(), request(p, {0}, v, p)));
  EXPECT_EQ(read_family(p).family_generation, 1u);
  // This request passed no source generation, so the new stamp holds none, though it is readable,
  // as the line above shows.
  EXPECT_EQ(read_family(p).stamp_generation, std::nullopt);
}

// Slot maps of an older family are no member of a family rebuilt without
// slot ids: the rebuild removes them, so that nothing attaches them though
// their count matches.
TEST(Rebuild, WithoutSlotIdsOlderMapsGo) {
  TempDir dir;
  const std::string p = dir.file("c.dkan");
  const std::vector<float> v = vectors(4, 3);
  make_family(p, v, {1, 2, 3, 4}, 1);
  // Four slots in, four slots out: a leftover map would pass a check of its entry count alone
  // while naming the wrong vectors, because the order is reversed.
  auto index = run(posix(), request(p, {3, 2, 1, 0}, {}, p));
  ASSERT_OK(index);
  EXPECT_FALSE((*index)->slotmap_ready());
  auto stamp = read_family_stamp(posix(), dir.file("c.familygen"));
  ASSERT_OK(stamp);
  EXPECT_EQ((*stamp)->members, Members(EnumeratedMembers{
                                   "enumerated", {{"c.dkan", file_size(p)}}}));
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"c.dkan", "c.dkan.lock", "c.familygen"}));
  // The returned instance could lack maps merely in memory; opening again shows that the disk
  // holds none to attach.
  auto reopened = DiskAnnIndex::open_existing(posix(), p, DiskAnnMode::kAuto);
  ASSERT_OK(reopened);
  EXPECT_FALSE((*reopened)->slotmap_ready());
  EXPECT_FALSE((*reopened)->has_int(1));
}

// A relative and an absolute path to one file: the existing index is read
// whole before anything replaces it, and the family counts on.
TEST(Rebuild, RelativeAndAbsolutePathsToOneFile) {
  TempDir dir;
  const std::string p = dir.file("d.dkan");
  const std::vector<float> v = vectors(5, 4);
  make_family(p, v, {0, 1, 2, 3, 4}, 1);
  const std::string relative =
      std::filesystem::relative(p, std::filesystem::current_path()).string();
  // Guards the test itself: were both spellings equal, it would not cover two paths to one file.
  ASSERT_NE(relative, p);
  const std::vector<uint64_t> ids = {4, 3, 2, 1, 0};
  auto index = run(posix(), request(relative, {4, 3, 2, 1, 0}, {}, p, &ids));
  ASSERT_OK(index);
  const FamilyOnDisk family = read_family(p);
  EXPECT_EQ(family.vectors, pick(v, {4, 3, 2, 1, 0}));
  EXPECT_EQ(family.slot_ints, ids);
  // Generation 2 shows that the stamp of the family made through the absolute path was found and
  // counted on.
  EXPECT_EQ(family.family_generation, 2u);
  EXPECT_EQ(names_in(dir.path()).size(), 5u);
}

// Beside: the existing family stays as it is; the output's family counts
// on from the output's own stamp; a failed stamp rename says so.
TEST(Rebuild, BesideLeavesTheExistingFamilyAlone) {
  TempDir dir;
  const std::string from = dir.file("from.dkan"), to = dir.file("to.dkan");
  const std::vector<float> v = vectors(5, 2);
  make_family(from, v, {1, 2, 3, 4, 5}, 1);
  make_family(from, v, {1, 2, 3, 4, 5}, 2);  // generation 2 there
  const std::vector<uint64_t> ids = {5, 1};
  // Slots 4 and 0 held ints 5 and 1, so here the ids are chosen to let each vector keep its int.
  ASSERT_OK(run(posix(), request(from, {4, 0}, {}, to, &ids)));
  EXPECT_EQ(read_family(to).vectors, pick(v, {4, 0}));
  EXPECT_EQ(read_family(to).slot_ints, ids);
  // A count taken from the existing family's stamp would give 3 here; the output had no stamp, so
  // it starts at 1.
  EXPECT_EQ(read_family(to).family_generation, 1u);
  EXPECT_EQ(read_family(from).vectors, v);
  EXPECT_EQ(read_family(from).family_generation, 2u);
  // Five names for each family: index, lock, stamp and the two slot maps.
  EXPECT_EQ(names_in(dir.path()).size(), 10u);

  durable::FaultFileSystem fs;
  // The first rename onto a path holding this name only finishes the staged stamp; the second puts
  // it in place.
  fs.fail(durable::FaultOp::kRename, dir.file("to.familygen"), 2);
  auto failed = run(fs, request(from, {1}, {}, to));
  ASSERT_FALSE(failed.is_ok());
  EXPECT_EQ(failed.error().message(),
            "familygen stamp rename failed: Input/output error (os error 5)");
}

// A rename that fails: before the first one the old family stays whole and
// opens; after it opening refuses the family as mixed, and the next
// rebuild repairs it.
TEST(Rebuild, RenameFailuresLeaveTheOldFamilyOrARefusedOne) {
  // Rows follow the order of the swaps. Only when the first one fails has nothing been replaced
  // yet; from the second on, at least the new reverse map lies among old files.
  const struct {
    const char* target;  // the final name the failing rename goes to
    bool mixed;
  } cases[] = {
      {"e.slotrev", false},
      {"e.slotmap", true},
      {"e.dkan", true},
      {"e.familygen", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    TempDir dir;
    const std::string p = dir.file("e.dkan");
    // Both families have four vectors, and their ints are 1..4 and 5..8, so finding int 4 or int 8
    // tells which one is open.
    const std::vector<float> old = vectors(4, 5), fresh = vectors(4, 6);
    make_family(p, old, {1, 2, 3, 4}, 3);
    durable::FaultFileSystem fs;
    // Each final name is first the target of its staged file's own
    // replace (<name>.swap-tmp.tmp -> <name>.swap-tmp, or the build's), so
    // the swap is the second rename to a path holding it.
    fs.fail(durable::FaultOp::kRename, dir.file(c.target), 2);
    const std::vector<uint64_t> ids = {5, 6, 7, 8};
    RebuildRequest r = request(p, {}, fresh, p, &ids);
    r.source_generation = 4.0;
    auto failed = run(fs, r);
    ASSERT_FALSE(failed.is_ok());
    const std::string target = dir.file(c.target);
    // The index is built under its own staging suffix, while the maps and the stamp share the
    // other one.
    const std::string from =
        target +
        (std::string(c.target) == "e.dkan" ? ".rebuild-tmp" : ".swap-tmp");
    EXPECT_EQ(failed.error().message(),
              "family swap rename " + from + " -> " + target +
                  " failed: Input/output error (os error 5)");

    auto opened = DiskAnnIndex::open_existing(posix(), p, DiskAnnMode::kAuto);
    if (c.mixed) {
      ASSERT_FALSE(opened.is_ok());
      EXPECT_EQ(opened.error().message().rfind(
                    "open failed: family of " + p + " is mixed: ", 0),
                0u)
          << opened.error().message();
    } else {
      ASSERT_OK(opened);
      EXPECT_TRUE((*opened)->has_int(4));
      EXPECT_EQ(read_family(p).vectors, old);
      EXPECT_EQ(read_family(p).stamp_generation, 3u);
    }
    // The same request again, still naming the family as its existing index: a rebuild goes
    // through even where opening the family is refused. Its spans remain valid because `fresh` and
    // `ids` are still in scope.
    ASSERT_OK(run(posix(), r));
    auto repaired = DiskAnnIndex::open_existing(posix(), p, DiskAnnMode::kAuto);
    ASSERT_OK(repaired);
    EXPECT_TRUE((*repaired)->has_int(8));
    EXPECT_EQ(read_family(p).vectors, fresh);
    EXPECT_EQ(names_in(dir.path()).size(), 5u);
  }
}

// Here the fault hits while a new file is still being staged, before any final name is touched, so
// the old family must open in full. The prefix tells which stage failed; both slot maps report
// under the same one.
TEST(Rebuild, FailuresBeforeTheRenamesLeaveTheFamilyWhole) {
  const struct {
    durable::FaultOp op;
    const char* path_part;
    const char* prefix;
  } cases[] = {
      {durable::FaultOp::kWrite, "f.dkan.rebuild-tmp",
       "rebuild build failed: "},
      {durable::FaultOp::kWrite, "f.slotmap.swap-tmp",
       "slotmap write failed: "},
      {durable::FaultOp::kSetLength, "f.slotrev.swap-tmp",
       "slotmap write failed: "},
      {durable::FaultOp::kWrite, "f.familygen.swap-tmp",
       "familygen stamp write failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path_part);
    TempDir dir;
    const std::string p = dir.file("f.dkan");
    const std::vector<float> old = vectors(4, 7);
    make_family(p, old, {1, 2, 3, 4}, 3);
    durable::FaultFileSystem fs;
    fs.fail(c.op, c.path_part);
    const std::vector<uint64_t> ids = {5, 6};
    // The vectors(1, 8) temporary lives until this whole statement ends, so the request's span
    // over it holds for the length of the run. One kept slot and one new vector match the two ids.
    auto failed = run(fs, request(p, {0}, vectors(1, 8), p, &ids));
    ASSERT_FALSE(failed.is_ok());
    EXPECT_EQ(failed.error().message().rfind(c.prefix, 0), 0u)
        << failed.error().message();
    auto opened = DiskAnnIndex::open_existing(posix(), p, DiskAnnMode::kAuto);
    ASSERT_OK(opened);
    EXPECT_TRUE((*opened)->has_int(4));
    EXPECT_EQ(read_family(p).vectors, old);
  }
}

TEST(Rebuild, StampThatRecordsOtherSizesRefusesTheFamily) {
  TempDir dir;
  const std::string p = dir.file("g.dkan");
  make_family(p, vectors(3, 1), {1, 2, 3}, 1);
  // Same node count, another largest int: only the reverse map's size
  // differs from what the stamp records.
  const std::vector<uint64_t> wider = {1, 2, 300};
  ASSERT_FALSE(write_slot_rev(posix(), dir.file("g.slotrev"), wider));
  auto opened = DiskAnnIndex::open_existing(posix(), p, DiskAnnMode::kAuto);
  ASSERT_FALSE(opened.is_ok());
  // The size found is read from the disk, while the 80 bytes recorded belong to the map written
  // for ints 1, 2 and 3.
  EXPECT_EQ(opened.error().message(),
            "open failed: family of " + p + " is mixed: g.slotrev has " +
                std::to_string(file_size(dir.file("g.slotrev"))) +
                " bytes where its family stamp " + dir.file("g.familygen") +
                " records 80 (a rebuild stopped between its renames, or a file "
                "of the family was replaced alone); rebuild the index");
}

TEST(Rebuild, StagedOutputsNeverNameTheFamilyBeingReplaced) {
  TempDir dir;
  const std::string p = dir.file("h.dkan");
  const std::vector<float> v = vectors(20, 1);
  make_family(p, v, {}, 1);
  RebuildRequest r = request(p, {0, 1}, v, p);
  r.config->mode = "hybrid";
  r.config->pq = DiskAnnPqConfig{2, 16, 2, 0};
  // Points the adjacency rows at the very index being replaced. The refusal must name the final
  // path `p`, not the staging name the index is built under, and must come before the old file is
  // touched.
  r.config->adjacency = DiskAnnAdjacencyBackend{"mmap", p};
  auto refused = run(posix(), r);
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.error().message(), "rows file '" + p +
                                           "' is the same file as the index "
                                           "file '" +
                                           p + "'");
  EXPECT_EQ(read_family(p).vectors, v);
}

TEST(Rebuild, TaskRunsOnce) {
  TempDir dir;
  const std::vector<float> v = vectors(2, 1);
  // A task is spent by its run: the second call returns an error even though the first succeeded,
  // and builds nothing more.
  RebuildTask task(validated(request(std::nullopt, {}, v, dir.file("i.dkan"))));
  ASSERT_OK(task.run(posix()));
  auto again = task.run(posix());
  ASSERT_FALSE(again.is_ok());
  EXPECT_EQ(again.error().message(), "rebuild task re-entered");
}

TEST(Rebuild, ErrorsOfTheSourcesComeFirst) {
  TempDir dir;
  const std::string p = dir.file("j.dkan");
  make_family(p, vectors(3, 1), {}, 1);
  // The requests in the table hold spans over these two, so they are declared first and outlive
  // it.
  const std::vector<float> none, one = vectors(1, 1);
  // In order: the existing file is absent; slot 3 is one past the last slot of a three-vector
  // index; nothing is kept and nothing added; a slot is kept with no index to take it from.
  const struct {
    RebuildRequest r;
    std::string error;
  } cases[] = {
      {request(dir.file("missing.dkan"), {0}, none, p),
       "open existing index failed: "},
      {request(p, {3}, none, p),
       "merged source invalid: config error: live_old_slots contains a slot "
       "outside the existing index"},
      {request(std::nullopt, {}, none, p),
       "merged source invalid: vector source must have at least one element"},
      {request(std::nullopt, {0}, one, p),
       "merged source invalid: config error: live_old_slots is non-empty but "
       "existing is None"},
  };
  for (const auto& c : cases) {
    auto r = run(posix(), c.r);
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error);
  }
  // j.dkan, j.dkan.lock (of the rebuild that made it), j.familygen
  EXPECT_EQ(names_in(dir.path()).size(), 3u);
}

// One writer per family: a rebuild while another holds the family's lock
// (in this process here; flock locks conflict between processes too) is
// refused and leaves the family as it was; opens go on beside it.
TEST(Rebuild, ASecondRebuildOfAFamilyIsRefused) {
  TempDir dir;
  const std::string p = dir.file("w.dkan");
  const std::vector<float> v = vectors(4, 3);
  make_family(p, v, {1, 2, 3, 4}, 1);
  {
    // The lock lasts as long as `held`, hence the inner block: leaving it frees the family for the
    // rebuild at the end of the test.
    auto held = lock_family_for_rebuild(posix(), p);
    ASSERT_OK(held);
    const std::vector<uint64_t> ids = {5, 6, 7, 8};
    auto refused = run(posix(), request(p, {}, vectors(4, 4), p, &ids));
    ASSERT_FALSE(refused.is_ok());
    EXPECT_EQ(refused.error().message(),
              "another rebuild of " + p +
                  " is running (one writer per family); wait for it to finish");
    // Opening does not take the writer's lock, so it succeeds while `held` is alive.
    auto opened = DiskAnnIndex::open_existing(posix(), p, DiskAnnMode::kAuto);
    ASSERT_OK(opened);
    EXPECT_TRUE((*opened)->has_int(4));
  }
  EXPECT_EQ(read_family(p).vectors, v);
  // The refused run must not have used up a generation.
  EXPECT_EQ(read_family(p).family_generation, 1u);
  ASSERT_OK(run(posix(), request(p, {0}, {}, p)));
}

// A stamp that names a file outside the family, or leaves out a map that
// lies beside the index, would leave a map detached and a search answering
// with slot numbers: the family is refused.
TEST(Rebuild, StampThatNamesAStrangerOrLeavesOutAMapRefusesTheFamily) {
  const std::string tail =
      " (a rebuild stopped between its renames, or a file of the family was "
      "replaced alone); rebuild the index";
  const struct {
    const char* name;
    // Harms a whole family made just before. Assertions inside it return from the lambda alone, so
    // the test goes on to the open after one fails.
    std::function<void(const std::string& p, TempDir& dir)> damage;
    std::string what;  // after "is mixed: "
  } cases[] = {
      {"a member name with one byte changed",
       [](const std::string&, TempDir& dir) {
         std::ifstream in(dir.file("x.familygen"));
         std::string text((std::istreambuf_iterator<char>(in)), {});
         const size_t at = text.find("x.slotmap");
         ASSERT_NE(at, std::string::npos);
         // Offset 8 is the last letter of x.slotmap, so the name becomes x.slotmaq. The text keeps
         // its length and still parses; the name is all that is wrong.
         text[at + 8] = 'q';
         std::ofstream(dir.file("x.familygen"), std::ios::trunc) << text;
       },
       "its family stamp {stamp} lists x.slotmaq, which is no file of the "
       "family"},
      {"a map laid beside a family without maps",
       [](const std::string& p, TempDir&) {
         // Rebuilding without ids drops the maps and writes a stamp listing the index alone. The
         // map then laid beside it has three entries, the index's own count, so only the stamp can
         // give it away.
         ASSERT_OK(run(posix(), request(p, {0, 1, 2}, {}, p)));
         const std::vector<uint64_t> ids = {1, 2, 3};
         ASSERT_FALSE(write_slot_map(posix(), slot_map_path(p), ids));
       },
       "x.slotmap lies beside the index but its family stamp {stamp} leaves "
       "it out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string p = dir.file("x.dkan");
    make_family(p, vectors(3, 1), {1, 2, 3}, 1);
    c.damage(p, dir);
    std::string what = c.what;
    // Seven is the length of the placeholder, which each `what` must contain: without it find
    // gives npos and replace throws. The real path is known only once the case's directory exists.
    what.replace(what.find("{stamp}"), 7, dir.file("x.familygen"));
    auto opened = DiskAnnIndex::open_existing(posix(), p, DiskAnnMode::kAuto);
    ASSERT_FALSE(opened.is_ok());
    EXPECT_EQ(opened.error().message(),
              "open failed: family of " + p + " is mixed: " + what + tail);
  }
}

}  // namespace rebuild_test
}  // namespace
}  // namespace tavrin::vector
