/*
 * Checks the source that replays log segments as a stream of rows. Tests build fact payloads with
 * the fl helpers, frame them into segment files, open a GenerationLogFactSource over the ordered
 * paths and pull rows with next_batch, comparing them as short texts. The source is stateful: it
 * keeps its position, rows not yet handed out, the last generation walked and a map from ids to
 * dense ints, so the order of calls matters throughout. facts_from and restart begin the walk
 * again within a generation window. Failures come back as errors naming the segment and the
 * reason.
 */
#include "durable/generation_log_fact_source.h"

#include <array>
#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "durable/fact_log_generator.h"
#include "durable/fact_segment_writer.h"
#include "durable/fault_file_system.h"
#include "test_util.h"

namespace tavrin::durable {
namespace {
namespace generation_log_fact_source_test {

namespace fl = testing::fact_log;
using fl::Id;
using fl::Leg;

const std::string kPrefix = "generation log fact source: ";

// A row as "<generation> <op> <id number> <dense int> [vector]", where the
// id number is the n of Id::of(n).
std::string row_text(const FactRow& row) {
  std::string s = std::to_string(row.generation) + " " +
                  std::string(fact_op_name(row.op)) + " ";
  // Reverse lookup by trial: the row's id is compared with the text of Id::of(0) to Id::of(999).
  // An id outside that range is printed raw, so tests should keep their id numbers below 1000.
  std::string n;
  for (uint64_t i = 0; i < 1000; ++i)
    if (Id::of(i).text() == row.id) n = std::to_string(i);
  s += (n.empty() ? row.id : n) + " " + std::to_string(row.dense_int);
  // A missing vector prints nothing and an empty one prints " []", which lets a test tell
  // Leg::none() from Leg::of({}).
  if (row.vector) {
    s += " [";
    // Components are cut to int, so expected texts are exact only for whole numbers.
    for (size_t i = 0; i < row.vector->size(); ++i)
      s += (i ? "," : "") + std::to_string(static_cast<int>((*row.vector)[i]));
    s += "]";
  }
  return s;
}

// Sources open their files through fs_, so a test can arm a fault on it; until then it reads files
// normally.
class FactSourceTest : public ::testing::Test {
 protected:
  // Writes a segment of the given fact payloads and returns its path.
  std::string write(const std::string& name,
                    const std::vector<std::string>& payloads) {
    // Frames the payloads in the order given and checks nothing about their generations, so a test
    // can write ties and regressions on purpose.
    std::string s = fl::segment_header();
    for (const auto& p : payloads) fl::append_frame(&s, p);
    return write_raw(name, s);
  }
  // Writes the bytes untouched, which allows torn segments. A failed write marks the test as
  // failed but still returns the path, because EXPECT does not stop execution.
  std::string write_raw(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(fl::write_file(path, bytes));
    return path;
  }
  // Yields a source rather than a result, so a missing or damaged segment only shows up once
  // next_batch reaches it.
  std::unique_ptr<GenerationLogFactSource> open(
      std::vector<std::string> paths) {
    return GenerationLogFactSource::open(fs_, std::move(paths));
  }
  // The rows of one batch as texts, or "error: <message>".
  static std::vector<std::string> batch(GenerationLogFactSource& source,
                                        uint32_t limit) {
    auto rows = source.next_batch(limit);
    // An error becomes a one-element list, so callers check for size 1 and then look at the text.
    if (!rows) return {"error: " + rows.error().message()};
    std::vector<std::string> out;
    for (const FactRow& r : *rows) out.push_back(row_text(r));
    return out;
  }
  // Reads until a batch comes back short. An error is a single text, which is also short, so it
  // ends the loop and stays as the last element.
  static std::vector<std::string> drain(GenerationLogFactSource& source) {
    std::vector<std::string> all;
    for (;;) {
      auto rows = batch(source, 1000);
      all.insert(all.end(), rows.begin(), rows.end());
      if (rows.size() < 1000) return all;
    }
  }

  testing::TempDir dir_;
  FaultFileSystem fs_;
};

// A fact at generation g with one noun after-image for Id::of(n). One operation per generation is
// what the walk accepts, so these facts are served as long as g ascends and the vector is inline.
std::string noun(uint64_t g, uint64_t n, uint64_t dense,
                 const Leg& leg = Leg::none()) {
  return fl::fact(g, {fl::noun_after_image(Id::of(n), dense, leg)});
}

using Rows = std::vector<std::string>;

TEST_F(FactSourceTest, EmptyLogEndsAtOnce) {
  auto source = open({});
  EXPECT_EQ(batch(*source, 5), Rows{});
  // The end is a successful empty batch, not an error, and asking again gives the same answer.
  EXPECT_EQ(batch(*source, 5), Rows{});
}

TEST_F(FactSourceTest, BatchesHandOutRowsAcrossCalls) {
  auto source = open({write("a.seg", {noun(1, 1, 10, Leg::of({1, 2})),
                                      noun(2, 2, 20), noun(3, 3, 30)})});
  // Three rows at a limit of 2 arrive as two, then one, then none; the row left over from the
  // first call is held for the second.
  EXPECT_EQ(batch(*source, 2), (Rows{"1 update 1 10 [1,2]", "2 update 2 20"}));
  EXPECT_EQ(batch(*source, 2), (Rows{"3 update 3 30"}));
  EXPECT_EQ(batch(*source, 2), Rows{});
  EXPECT_EQ(batch(*source, 2), Rows{});
}

TEST_F(FactSourceTest, FromAndUntilWindowTheStream) {
  // Generation 3 holds two operations: refused whenever it is walked.
  const std::string multi_op =
      fl::fact(3, {fl::noun_after_image(Id::of(3), 30),
                   fl::noun_after_image(Id::of(4), 40)});
  auto source = open({write("a.seg", {noun(1, 1, 10), noun(2, 2, 20)}),
                      write("b.seg", {multi_op})});
  const uint64_t two[] = {2};
  const uint64_t zero[] = {0};

  // Both bounds are inclusive. With until at 2, generation 2 is still served and the walk ends
  // before the refused generation 3 can cause an error.
  ASSERT_OK(source->facts_from({false, zero}, BigIntWords{false, two}));
  EXPECT_EQ(drain(*source), (Rows{"1 update 1 10", "2 update 2 20"}));

  // Without an until the walk runs on into generation 3. The error replaces the whole batch, so
  // the row for generation 2 does not appear either.
  ASSERT_OK(source->facts_from({false, two}, std::nullopt));
  const Rows failed = batch(*source, 10);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("generation 3 carries 2 entity ops"),
            std::string::npos)
      << failed[0];

  // A bound met inside a segment stops the walk there: later segments are
  // never loaded, missing ones included.
  auto bounded =
      open({write("c.seg", {noun(1, 1, 10), noun(2, 2, 20), multi_op}),
            dir_.file("missing.seg")});
  // Takes plain integers where facts_from takes BigInt words. With both bounds at 2 exactly one
  // row is left.
  bounded->restart(2, 2);
  EXPECT_EQ(drain(*bounded), (Rows{"2 update 2 20"}));
  EXPECT_EQ(batch(*bounded, 1), Rows{});
}

TEST_F(FactSourceTest, FromDropsRowsButTheWalkStillRefuses) {
  const std::string multi_op = fl::fact(
      2, {fl::noun_after_image(Id::of(2), 20), fl::noun_tombstone(Id::of(1))});
  auto source =
      open({write("a.seg", {noun(1, 1, 10), multi_op, noun(3, 3, 30)})});
  // Only generation 3 is asked for, yet the walk starts at the beginning and so still meets the
  // two-operation fact at generation 2.
  source->restart(3, std::nullopt);
  const Rows rows = batch(*source, 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].find("generation 2 carries 2 entity ops"),
            std::string::npos);

  // Below `from`, the walk still feeds the id map.
  auto fed =
      open({write("b.seg", {noun(1, 1, 10),
                            fl::fact(2, {fl::noun_tombstone(Id::of(1))})})});
  // The row for generation 1 is dropped, but its after-image has taught the map that id 1 has
  // dense int 10. The delete at generation 2 needs that number.
  fed->restart(2, std::nullopt);
  EXPECT_EQ(drain(*fed), (Rows{"2 delete 1 10"}));
}

TEST_F(FactSourceTest, BigIntArgumentsFollowTheStrictPolicy) {
  auto source = open({write("a.seg", {noun(1, 1, 10), noun(2, 2, 20)})});
  // Takes one row first, so that the stream stands in the middle and any movement caused by a
  // refused call would show.
  EXPECT_EQ(batch(*source, 1), Rows{"1 update 1 10"});

  const uint64_t one[] = {1};
  // Words are least significant first: 0 + 1 * 2^64, the smallest value that no longer fits in a
  // u64.
  const uint64_t wide[] = {0, 1};  // 2^64
  struct Case {
    BigIntWords from;
    std::optional<BigIntWords> until;
    std::string error;
  };
  // Covers a sign and an excess word for each argument. In the third case both arguments are bad
  // and the error names from, so from is checked first.
  const Case cases[] = {
      {{true, one}, std::nullopt, "from must be a non-negative u64 BigInt"},
      {{false, wide}, std::nullopt, "from must be a non-negative u64 BigInt"},
      {{true, one},
       BigIntWords{false, wide},
       "from must be a non-negative u64 BigInt"},
      {{false, one},
       BigIntWords{false, wide},
       "until must be a non-negative u64 BigInt"},
      {{false, one},
       BigIntWords{true, one},
       "until must be a non-negative u64 BigInt"},
  };
  for (const Case& c : cases) {
    Status s = source->facts_from(c.from, c.until);
    EXPECT_EQ(s.code(), StatusCode::kInvalidArgument);
    EXPECT_EQ(s.message(), kPrefix + c.error);
  }
  // Refusals leave the stream where it was; so does a zero limit.
  Status zero = source->next_batch(0).error();
  EXPECT_EQ(zero.message(), kPrefix + "nextBatch limit must be >= 1");
  // Generation 2 comes next, just as if none of the refused calls had happened.
  EXPECT_EQ(batch(*source, 5), Rows{"2 update 2 20"});

  // No words reads as 0n; a null until is unbounded.
  ASSERT_OK(source->facts_from({false, {}}, std::nullopt));
  // A successful facts_from rewinds: generation 1 is served again although it was already handed
  // out.
  EXPECT_EQ(batch(*source, 5), (Rows{"1 update 1 10", "2 update 2 20"}));
}

TEST_F(FactSourceTest, FactsWithoutOperationsStillAdvanceTheGeneration) {
  // None of these records yields a row, but each fact still moves the last generation on. The
  // second fact at generation 2 is therefore a tie, and the result is an error instead of an empty
  // batch.
  auto source = open({write(
      "a.seg",
      {fl::fact(1, {}),
       fl::fact(2, {fl::log_genesis(32, Id::of(9), 1), fl::batch_meta(),
                    fl::embed_pending(Id::of(1), 5),
                    fl::blob_manifest(1, 2, "m", 0), fl::projection_note()}),
       fl::fact(2, {})})});
  const Rows rows = batch(*source, 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0],
            "error: " + kPrefix + "segment " + dir_.file("a.seg") +
                ": generation log: projection walk: generation 2 does not "
                "strictly ascend past 2 — the FP1 fact surface has no "
                "representation for a tie or regression; refusing to serve a "
                "reordered log");
}

TEST_F(FactSourceTest, ProjectsEachRecordKind) {
  const Id verb = Id::of(7), source_id = Id::of(8), target_id = Id::of(9);
  // The first fact gives one row but teaches the map three ids: 7 is 70, 8 is 80 and 9 is 90.
  // Later records carry only an id, so the delete of 8 and the landed embedding for 9 get their
  // dense ints from it.
  auto source = open(
      {write("a.seg",
             {fl::fact(1, {fl::verb_after_image(verb, 70, source_id, 80,
                                                target_id, 90, Leg::of({5}))}),
              fl::fact(2, {fl::noun_tombstone(source_id)}),
              fl::fact(3, {fl::verb_tombstone(verb)}),
              fl::fact(4, {fl::embed_landed(target_id, Leg::of({3, 4}))}),
              fl::fact(5, {fl::noun_after_image(Id::of(1), 11, Leg::of({}))}),
              // A later after-image replaces the id's dense int; tombstones
              // never remove it.
              noun(6, 8, 81), fl::fact(7, {fl::noun_tombstone(source_id)}),
              fl::fact(8, {fl::noun_tombstone(source_id)})})});
  // The deletes of id 8 show the map at work: 80 at generation 2, then 81 at 7 and 8, after
  // generation 6 replaced the value. A repeated delete is still served as a row of its own.
  EXPECT_EQ(drain(*source),
            (Rows{"1 update 7 70 [5]", "2 delete 8 80", "3 delete 7 70",
                  "4 update 9 90 [3,4]", "5 update 1 11 []", "6 update 8 81",
                  "7 delete 8 81", "8 delete 8 81"}));
}

TEST_F(FactSourceTest, WalkRefusalsNameTheirReason) {
  const std::string walk = "generation log: projection walk: generation ";
  struct Case {
    std::vector<std::string> facts;
    std::string error;  // after "segment <path>: "
  };
  const Id a = Id::of(1);
  // The third and fourth cases hold the same two records in opposite order. After-image first, the
  // id is known and the fact is refused for its two operations; embedding first, the id is still
  // unknown and that refusal wins. Records are thus handled in order, with the lookup made before
  // the operations are counted.
  const std::vector<Case> cases = {
      {{noun(5, 1, 10), noun(5, 2, 20)},
       walk + "5 does not strictly ascend past 5 — the FP1 fact surface has "
              "no representation for a tie or regression; refusing to serve "
              "a reordered log"},
      {{noun(5, 1, 10), noun(4, 2, 20)},
       walk + "4 does not strictly ascend past 5 — the FP1 fact surface has "
              "no representation for a tie or regression; refusing to serve "
              "a reordered log"},
      {{fl::fact(
           3, {fl::noun_after_image(a, 1), fl::embed_landed(a, Leg::of({1}))})},
       walk + "3 carries 2 entity ops — the FP1 fact surface is SINGLE-OP "
              "(one entity op per generation), and flattening a multi-op "
              "transact would tie generations or synthesize sub-generation "
              "ordering; this log's transacts cannot serve the exact as-of "
              "tier until the pair ships a multi-op fact surface"},
      {{fl::fact(
           3, {fl::embed_landed(a, Leg::of({1})), fl::noun_after_image(a, 1)})},
       walk + "3 embed.landed names " + a.text() +
           ", which has no after-image in this log — its dense int is "
           "unknowable here (a pre-log entity), and inventing one is never "
           "legal; the cure is tavrin's baseline backfill of pre-log rows "
           "into the log"},
      {{fl::fact(2, {fl::verb_tombstone(a)})},
       walk + "2 tombstone names " + a.text() +
           ", which has no after-image in this log — its dense int is "
           "unknowable here (a pre-log entity), and inventing one is never "
           "legal; the cure is tavrin's baseline backfill of pre-log rows "
           "into the log"},
      {{noun(6, 1, 10, Leg::ref(4))},
       walk + "6 after-image " + a.text() +
           " carries a vector ref to generation 4 — this source resolves "
           "inline vectors only (refs are a later leg, refused identically by "
           "the reference production reader); refusing"},
      {{fl::fact(6, {fl::verb_after_image(a, 1, Id::of(2), 2, Id::of(3), 3,
                                          Leg::ref(5))})},
       walk + "6 after-image " + a.text() +
           " carries a vector ref to generation 5 — this source resolves "
           "inline vectors only (refs are a later leg, refused identically by "
           "the reference production reader); refusing"},
      {{fl::fact(9, {fl::bootstrap_baseline(a, 0)})},
       walk + "9 carries a bootstrap.baseline for " + a.text() +
           " — no production writer emits baselines yet, and silently "
           "ignoring one would serve as-of state missing the baselined rows; "
           "a source leg that maps baselines must land before this log can "
           "serve"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Every case gets its own file, w0.seg, w1.seg and so on, and its own source, so no generation
    // or id carries over between cases.
    const std::string path = write("w" + std::to_string(n++) + ".seg", c.facts);
    auto source = open({path});
    auto rows = source->next_batch(10);
    // In the first two cases the fact at generation 5 is valid by itself, yet the call returns
    // only the error.
    ASSERT_FALSE(rows.is_ok()) << c.error;
    EXPECT_EQ(rows.error().code(), StatusCode::kCorruption);
    EXPECT_EQ(rows.error().message(),
              kPrefix + "segment " + path + ": " + c.error);
  }
}

TEST_F(FactSourceTest, AFailedBatchLosesItsRowsAndRetriesTheSegment) {
  const std::string a = write("a.seg", {noun(1, 1, 10), noun(2, 2, 20)});
  // b: generation 3 walks, generation 4 holds two operations.
  const std::string b = write(
      "b.seg", {noun(3, 3, 30), fl::fact(4, {fl::noun_after_image(Id::of(4), 4),
                                             fl::noun_tombstone(Id::of(1))})});
  auto source = open({a, b});
  // Loads a.seg and hands out one of its two rows, leaving row 2 pending for the next call.
  EXPECT_EQ(batch(*source, 1), Rows{"1 update 1 10"});

  // Row 2 is taken from pending, then b fails: the row is lost.
  Rows failed = batch(*source, 10);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("segment " + b +
                           ": generation log: projection "
                           "walk: generation 4 carries 2 entity ops"),
            std::string::npos);
  // b is loaded again; its first fact was walked, so now it is refused as
  // not ascending.
  failed = batch(*source, 10);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(
      failed[0].find("segment " + b +
                     ": generation log: projection "
                     "walk: generation 3 does not strictly ascend past 3"),
      std::string::npos);
  // A restart walks from the beginning again.
  source->restart(1, std::nullopt);
  EXPECT_EQ(batch(*source, 2), (Rows{"1 update 1 10", "2 update 2 20"}));
}

TEST_F(FactSourceTest, SealedDamageFailsAndTheOpenTailIsServed) {
  std::string torn = fl::segment_header();
  fl::append_frame(&torn, noun(2, 2, 20));
  fl::append_frame(&torn, noun(3, 3, 30));
  // Cutting one byte leaves the second frame incomplete while the first stays whole.
  torn.pop_back();
  const std::string first = write("1.seg", {noun(1, 1, 10)});
  const std::string damaged = write_raw("2.seg", torn);

  // As the last path the segment counts as still open, so its whole frames are served and the
  // incomplete tail is passed over without an error.
  auto as_last = open({first, damaged});
  EXPECT_EQ(drain(*as_last), (Rows{"1 update 1 10", "2 update 2 20"}));

  // The same file followed by another segment counts as sealed. Now the tear is an error, and even
  // the intact row at generation 2 is withheld.
  auto as_sealed = open({damaged, write("3.seg", {noun(4, 4, 40)})});
  const Rows rows = batch(*as_sealed, 10);
  ASSERT_EQ(rows.size(), 1u);
  // The reported offset is where the incomplete frame begins, after the header and the first whole
  // frame with its 8 bytes of framing. The total is the file's length after the cut.
  EXPECT_EQ(rows[0], "error: " + kPrefix + "segment " + damaged +
                         ": generation log: sealed segment is torn at byte " +
                         std::to_string(32 + 8 + noun(2, 2, 20).size()) +
                         " of " + std::to_string(torn.size()) +
                         " — serving around damage would be a silent gap; "
                         "the segment needs repair or the log a rebuild");
}

TEST_F(FactSourceTest, IoFailuresAreReportedAndRetried) {
  const std::string path = write("a.seg", {noun(1, 1, 10)});
  auto source = open({path});
  // The fault hits a single open: the second batch below succeeds without anything being reset.
  fs_.fail(FaultOp::kOpen, "a.seg");
  auto rows = source->next_batch(5);
  ASSERT_FALSE(rows.is_ok());
  EXPECT_EQ(rows.error().code(), StatusCode::kIoError);
  EXPECT_EQ(rows.error().os_error(), EIO);
  EXPECT_EQ(rows.error().message(),
            kPrefix + "segment " + path +
                ": generation log: io error: Input/output error (os error 5)");
  // The open failed before any fact was walked, so the retry starts clean and generation 1 is
  // accepted. After a failure partway through a segment, a retry is refused instead.
  EXPECT_EQ(batch(*source, 5), Rows{"1 update 1 10"});
}

TEST_F(FactSourceTest, MixedLogOfTheGeneratorReplays) {
  // Per segment: 8 after-images and 8 landed embeddings (updates), 7 verb
  // after-images, 2 noun and 2 verb tombstones; everything else is silent.
  auto source = open(fl::write_mixed_log(dir_.path(), 3));
  uint64_t updates = 0, deletes = 0, last = 0;
  for (;;) {
    auto rows = source->next_batch(10);
    ASSERT_OK(rows);
    for (const FactRow& r : *rows) {
      // With last starting at 0 this also requires the first generation to be at least 1. It is
      // checked across batches and segments, not just within one batch.
      EXPECT_GT(r.generation, last);
      last = r.generation;
      (r.op == FactOp::kUpdate ? updates : deletes)++;
    }
    // A batch shorter than its limit marks the end of the stream.
    if (rows->size() < 10) break;
  }
  // Three segments give 3 * 23 = 69 updates, and 3 * 4 = 12 deletes below. The 81 rows arrive as
  // eight full batches and a last one holding a single row.
  EXPECT_EQ(updates, 3u * (8 + 8 + 7));
  EXPECT_EQ(deletes, 3u * (2 + 2));
}

TEST_F(FactSourceTest, ConcurrentCallersShareOneStream) {
  std::vector<std::string> facts;
  // Ids repeat every 50 generations while the dense int follows the generation, so the map is
  // updated throughout the run.
  for (uint64_t g = 1; g <= 400; ++g) facts.push_back(noun(g, g % 50, g));
  // Splitting at 200 makes the threads cross from one segment to the next while they compete for
  // rows.
  auto source = open({write("a.seg", {facts.begin(), facts.begin() + 200}),
                      write("b.seg", {facts.begin() + 200, facts.end()})});
  std::array<std::vector<uint64_t>, 4> seen;
  std::vector<std::thread> threads;
  // Each thread appends only to its own vector, and these are read only after the joins, so the
  // test needs no lock. The captured references stay valid because the joins come before the end
  // of the scope.
  for (auto& mine : seen) {
    threads.emplace_back([&source, &mine] {
      for (;;) {
        auto rows = source->next_batch(7);
        // An error ends the thread as quietly as the end of the stream does; it would show later
        // as fewer than 400 rows.
        if (!rows.is_ok() || rows->empty()) return;
        for (const FactRow& r : *rows) mine.push_back(r.generation);
      }
    });
  }
  // Joined before the ASSERT below, which can leave the function early: destroying a joinable
  // std::thread terminates the program.
  for (auto& t : threads) t.join();
  // A multiset keeps duplicates, so a row handed to two threads would still be counted twice.
  std::multiset<uint64_t> all;
  for (const auto& mine : seen) {
    // One caller must see generations in ascending order even though other threads take the
    // batches in between.
    for (size_t i = 1; i < mine.size(); ++i) EXPECT_LT(mine[i - 1], mine[i]);
    all.insert(mine.begin(), mine.end());
  }
  ASSERT_EQ(all.size(), 400u);
  uint64_t expected = 1;
  // The set iterates in sorted order, so this compares it with 1, 2, up to 400. Together with the
  // count it shows that each row was delivered exactly once.
  for (uint64_t g : all) EXPECT_EQ(g, expected++);
}

}  // namespace generation_log_fact_source_test
}  // namespace
}  // namespace tavrin::durable
