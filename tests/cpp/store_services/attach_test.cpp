/*
 * Runs run_attach on real temporary directories and checks its verdict: reason, exact wording,
 * watermark, clean-close flag and census. A table case writes a manifest through the fixture,
 * builds a request, changes what the case is about and compares the outcome; an unset reason means
 * the projection attaches. The blob files are the same for each case, so the manifest and the
 * request decide the result. A stepping clock then pins which readings the timings span, and the
 * last test covers attach_number_text by itself.
 */
#include "store_services/attach/attach.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "support/tree_files.h"
#include "test_util.h"

namespace tavrin::store_services {
namespace {
namespace attach_test {

using tavrin::testing::TempDir;
using tavrin::testing::write_file;

// A storage root, a blob root holding vec.a (3 bytes) and vec.b (7 bytes),
// and the manifest a case writes.
class Attach : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(blob_ + "/vec.a", "abc");
    write_file(blob_ + "/vec.b", "1234567");
    // Falls outside the prefix "vec", so the expected totals stay at 2 entries and 10 bytes;
    // counting it would make them 3 and 11.
    write_file(blob_ + "/other", "x");
  }

  // The census of the blob root under prefix "vec", as attested.
  static std::string census_json(uint64_t entries = 2, uint64_t bytes = 10) {
    // The default counts match the fixture's files (3 + 7 = 10 bytes) and the digest is taken over
    // the same listing, so a manifest holding this census compares as unchanged. The digest does
    // not follow the arguments: it stays that of the two files even when other counts are passed.
    return R"({"mode": "digest", "digest": ")" +
           tavrin::testing::listing_digest("vec.a|3\nvec.b|7") +
           R"(", "entries": )" + std::to_string(entries) + R"(, "bytes": )" +
           std::to_string(bytes) + "}";
  }

  // A manifest of format 1 attesting vec (and text, which lacks an epoch).
  void manifest(const std::string& vec_members, const std::string& fmt = "1") {
    // vec_members is pasted as it stands between the braces, so it must be a list of JSON members
    // without the outer braces. fmt is pasted the same way and ends up as a bare number, not a
    // string.
    write_file(root_.file("_qel_open/MANIFEST.json"),
               R"({"_fmt": )" + fmt +
                   R"(, "writtenBy": "flush", "writtenAt": "2024-05-01",
                    "projections": {"text": {"generation": 7},
                                    "vec": {)" +
                   vec_members + "}}}");
  }

  // Agrees with kBase in generation and epoch, so a case needs to change only the field it is
  // about. With with_blob false the blob root stays unset and the outcome has no census.
  AttachRequest request(bool with_blob = true) const {
    AttachRequest r;
    r.root = root_.path();
    if (with_blob) r.blob_root = blob_;
    r.projection = "vec";
    r.artifact_prefixes = {"vec"};
    r.generation = 7;
    r.expected_epoch = "e1";
    return r;
  }

  AttachOutcome attach(const AttachRequest& r) const {
    return run_attach(durable::posix_file_system(), clock_, r);
  }

  TempDir root_;
  TempDir blob_dir_;
  // Initialised from blob_dir_, so it must stay declared after it: members are built in
  // declaration order.
  const std::string blob_ = blob_dir_.path();
  ManualClock clock_;  // no attach here is timed
};

// Satisfies the generation and epoch that request() expects, which leaves the verdict to whatever
// a case appends. Appended text has to start with a comma to keep the JSON valid.
const std::string kBase = R"("generation": 7, "epoch": "e1")";

TEST_F(Attach, NoManifest) {
  AttachOutcome o = attach(request(false));
  EXPECT_EQ(o.decision.reason, AttachReason::kNoManifest);
  EXPECT_EQ(o.decision.detail,
            "no open manifest at _qel_open/MANIFEST.json — this store has "
            "never been flushed by a build that writes one, or the manifest "
            "was lost. The vec projection cannot be attached on evidence it "
            "does not have");
  EXPECT_FALSE(o.decision.clean_close);
  EXPECT_FALSE(o.census || o.written_by || o.written_at);
  o = attach(request(true));
  EXPECT_EQ(o.decision.reason, AttachReason::kNoManifest);
  ASSERT_TRUE(o.census);  // taken whatever the verdict
  EXPECT_EQ(o.census->entries, 2u);
}

TEST_F(Attach, EachRefusalRule) {
  // Shows that a refusal can still report a clean close. The text row expects false although vec
  // carries this flag, because the flag is read for the projection asked for and text has none.
  const std::string clean = R"(, "closedCleanly": true)";
  // Two rows expect kCensusUnavailable from opposite sides: one has no blob root, the other a
  // manifest without a census. The drift row goes from 3 entries to 2 at equal bytes, and a lost
  // entry cannot be growth. In the last row the census matches, so what refuses it is the
  // watermark of 10 against a head of 9.
  const struct {
    std::string members;
    std::string fmt;
    std::string projection;
    bool with_blob;
    std::optional<double> head;
    AttachReason reason;
    bool clean_close;
    std::string detail;
  } cases[] = {
      {kBase,
       "0",
       "vec",
       true,
       {},
       AttachReason::kFormatVersion,
       false,
       "the open manifest is format 0 and this build reads 1 — refusing to "
       "interpret a shape it does not know rather than guessing at the vec "
       "projection's state"},
      {kBase + clean,
       "1",
       "text",
       true,
       {},
       AttachReason::kProjectionAbsent,
       false,
       "the open manifest attests vec but not the text projection — it has "
       "no attestation to stand on"},
      {R"("generation": 8, "epoch": "e1")" + clean,
       "1",
       "vec",
       true,
       {},
       AttachReason::kGenerationMismatch,
       true,
       "the open manifest attests vec generation @g8 but this open's own "
       "stamp resolved @g7 — an online rebuild committed after the manifest "
       "was written, so its evidence describes a generation nothing serves"},
      {R"("generation": 7.5, "epoch": "e1")",
       "1",
       "vec",
       true,
       {},
       AttachReason::kGenerationMismatch,
       false,
       "the open manifest attests vec generation @g7.5 but this open's own "
       "stamp resolved @g7 — an online rebuild committed after the manifest "
       "was written, so its evidence describes a generation nothing serves"},
      {R"("generation": 7, "epoch": "e0")",
       "1",
       "vec",
       true,
       {},
       AttachReason::kEpochDrift,
       false,
       "the open manifest attests vec under format epoch 'e0' and this build "
       "expects 'e1' — the on-disk format moved, so the attested state is "
       "not this build's to attach"},
      {kBase + clean,
       "1",
       "vec",
       false,
       {},
       AttachReason::kCensusUnavailable,
       true,
       "the vec projection's artifacts could not be censused at this open "
       "(no blob root, or it could not be listed) — with nothing to compare "
       "the manifest against, attaching would be trust, not evidence"},
      {kBase + clean,
       "1",
       "vec",
       true,
       {},
       AttachReason::kCensusUnavailable,
       true,
       "the open manifest attests the vec projection without a census of its "
       "artifacts — with nothing to compare the disk against, attaching would "
       "be trust, not evidence"},
      {kBase + R"(, "census": {"entries": 3, "bytes": 10})",
       "1",
       "vec",
       true,
       {},
       AttachReason::kArtifactDrift,
       false,
       "the vec projection's artifacts on disk are NOT the ones the manifest "
       "attests and the set did not simply GROW (census digest none vs " +
           tavrin::testing::listing_digest("vec.a|3\nvec.b|7") +
           "; 3 → 2 artifact(s), 10 → 10 byte(s)) — the store was copied, "
           "truncated, or had artifacts removed under it since the "
           "attestation, so the attested coverage is unprovable"},
      {kBase + R"(, "watermark": 10, "census": )" + Attach::census_json(), "1",
       "vec", true, 9, AttachReason::kWatermarkAheadOfLog, false,
       "the vec projection is attested at log generation 10 but the store's "
       "committed head is 9 — the projection claims writes the log no longer "
       "has (a truncated log, or a copy taken from a live service). A replay "
       "can never converge on that; the rebuild from canonical is the "
       "recovery route"},
  };
  for (const auto& c : cases) {
    manifest(c.members, c.fmt);
    AttachRequest r = request(c.with_blob);
    // The prefixes stay "vec" whatever the projection, so the text row still gets a census of the
    // vec files.
    r.projection = c.projection;
    r.committed_head = c.head;
    const AttachOutcome o = attach(r);
    EXPECT_EQ(o.decision.reason, c.reason) << c.detail;
    EXPECT_EQ(o.decision.detail, c.detail);
    EXPECT_EQ(o.decision.clean_close, c.clean_close) << c.detail;
    // A refusal hands out no watermark, even in the last row, whose manifest carries 10.
    EXPECT_FALSE(o.decision.watermark);
    // Writer and time are passed on from the manifest despite the refusal, including in the row
    // whose format number is rejected.
    EXPECT_EQ(o.written_by, "flush");
    EXPECT_EQ(o.written_at, "2024-05-01");
    EXPECT_EQ(o.census.has_value(), c.with_blob);
  }

  // With no valid attestation at all, the list reads "nothing".
  write_file(root_.file("_qel_open/MANIFEST.json"),
             R"({"_fmt": 1, "projections": {"vec": {"epoch": "e1"}}})");
  // This vec entry has an epoch but no generation, and text in manifest() has the reverse; neither
  // counts as attested. writtenBy is left out as well, which is why the writer below reads
  // "unknown".
  const AttachOutcome o = attach(request());
  EXPECT_EQ(o.decision.detail,
            "the open manifest attests nothing but not the vec projection — it "
            "has no attestation to stand on");
  EXPECT_EQ(o.written_by, "unknown");
}

TEST_F(Attach, Attached) {
  const std::string same_text = "2 artifact(s) verified byte-exact";
  const std::string grew_text =
      "the artifact set only GREW since the attestation (1 → 2 artifact(s), 3 "
      "→ 10 byte(s)) — the shape a process that kept writing and then "
      "stopped without closing leaves behind";
  const std::string unclean =
      ", which was NOT a clean close — the last process did not shut down "
      "through close(), so recovery is scheduled behind the doors rather "
      "than in front of them";
  // The first row has no head, so its text has no "(head ...)" part. The third attests 1 entry and
  // 3 bytes against 2 and 10 on disk, which passes as growth; it has no watermark, so the text
  // says "unknown" and the head of 12 does not refuse it. The fourth sets watermark and head both
  // to 10: a watermark is refused only above the head, so equality must attach.
  const struct {
    std::string members;
    std::optional<double> head;
    std::optional<double> watermark;
    std::string detail;
  } cases[] = {
      {kBase + R"(, "watermark": 10, "closedCleanly": true, "census": )" +
           Attach::census_json(),
       std::nullopt, 10,
       "vec attaches at generation @g7, " + same_text +
           ", caught up to log generation 10 — attested by the flush of "
           "2024-05-01, which was a CLEAN CLOSE"},
      {kBase + R"(, "watermark": 10, "census": )" + Attach::census_json(), 12,
       10,
       "vec attaches at generation @g7, " + same_text +
           ", caught up to log generation 10 (head 12) — attested by the "
           "flush of 2024-05-01" +
           unclean},
      {kBase + R"(, "census": {"entries": 1, "bytes": 3})", 12, std::nullopt,
       "vec attaches at generation @g7, " + grew_text +
           ", caught up to log generation unknown (head 12) — attested by the "
           "flush of 2024-05-01" +
           unclean},
      {kBase + R"(, "watermark": 10, "census": )" + Attach::census_json(), 10,
       10,
       "vec attaches at generation @g7, " + same_text +
           ", caught up to log generation 10 (head 10) — attested by the "
           "flush of 2024-05-01" +
           unclean},
  };
  for (const auto& c : cases) {
    manifest(c.members);
    AttachRequest r = request();
    r.committed_head = c.head;
    const AttachOutcome o = attach(r);
    EXPECT_FALSE(o.decision.reason) << c.detail;
    EXPECT_EQ(o.decision.detail, c.detail);
    EXPECT_EQ(o.decision.watermark, c.watermark);
    ASSERT_TRUE(o.census);
    // The outcome carries the census just taken from disk, not the attested one: the growth row's
    // manifest has no digest, yet one is expected here.
    EXPECT_EQ(o.census->digest,
              tavrin::testing::listing_digest("vec.a|3\nvec.b|7"));
  }
}

// A clock whose every monotonic reading is 1.5 ms after the last.
class SteppingClock final : public Clock {
 public:
  // The addition yields the new value, so the first reading is 1.5 ms and the fourth 6 ms. Time
  // moves only when the clock is read, which turns a measured duration into a count of readings.
  std::chrono::nanoseconds monotonic() const override {
    return std::chrono::nanoseconds(now_ += 1500000);
  }
  WallTime wall() const override { return {}; }
  // Returns at once and leaves the time where it was.
  void wait_for(CondVar&, std::chrono::nanoseconds) const override {}

 private:
  // Mutable because monotonic() is const in the interface but has to advance the time.
  mutable std::atomic<int64_t> now_{0};
};

TEST_F(Attach, TimingsSpanTheCensusAndTheWholeDecision) {
  manifest(kBase + R"(, "census": )" + Attach::census_json());
  SteppingClock clock;
  // Readings: start, census start, census end, verdict.
  AttachOutcome o = run_attach(durable::posix_file_system(), clock, request());
  // The readings fall at 1.5, 3.0, 4.5 and 6.0 ms, so the census takes 4.5 - 3.0 and the total is
  // 6.0 - 1.5. One more reading between the first and the last would stretch the total to 6.0.
  // Both expected values are exact in binary, so plain equality is enough.
  EXPECT_EQ(o.census_ms, 1.5);
  EXPECT_EQ(o.total_ms, 4.5);
  // No blob root: the census time is that of two adjacent readings.
  o = run_attach(durable::posix_file_system(), clock, request(false));
  // The same clock runs on, with readings from 7.5 to 12.0 ms. Only differences are checked, so it
  // needs no reset.
  EXPECT_EQ(o.census_ms, 1.5);
  EXPECT_EQ(o.total_ms, 4.5);
}

TEST(AttachNumberText, IntegersSaturateOthersShortest) {
  // Whole values are written as 64-bit integers, which drops the sign of -0.0 and clamps 1e300 and
  // -1e300 to the ends of that range. 9007199254740993 is 2^53 + 1, which a double cannot hold, so
  // the literal has already become ...992 before the call. Fractions are written without an
  // exponent, as 1.5e-7 shows, and NaN and infinity are spelled as words instead of being clamped.
  const struct {
    double x;
    std::string text;
  } cases[] = {
      {7, "7"},
      {-3, "-3"},
      {-0.0, "0"},
      {7.5, "7.5"},
      {0.1, "0.1"},
      {1.5e-7, "0.00000015"},
      {1e300, "9223372036854775807"},
      {-1e300, "-9223372036854775808"},
      {9007199254740993.0, "9007199254740992"},
      {std::nan(""), "NaN"},
      {-INFINITY, "-Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(attach_number_text(c.x), c.text);
}

}  // namespace attach_test
}  // namespace
}  // namespace tavrin::store_services
