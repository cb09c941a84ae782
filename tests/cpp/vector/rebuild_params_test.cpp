/*
 * Pins down what validate_rebuild_params accepts, the exact text of its refusals and the values it
 * hands on. Requests come from the fixture's small valid one and are only validated; no
 * RebuildTask runs, so the output path need not exist. They hold spans over the vectors and ids,
 * so those locals are declared ahead of the tables and loops that use them. Where a case breaks
 * more than one rule, the expected message also fixes which check comes first.
 */
#include "vector/rebuild/rebuild_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "rebuild_fixture.h"

namespace tavrin::vector {
namespace {
namespace rebuild_params_test {

using namespace rebuild_fixture;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// One row of the refusal table: `change` edits a request that would otherwise be accepted, so the
// outcome is down to that edit alone.
struct Case {
  const char* name;
  std::function<void(RebuildRequest&)> change;
  const char* error;  // nullptr: accepted
};

TEST(RebuildParams, RefusalsInOrder) {
  const std::vector<float> delta = vectors(3, 1);
  // Seven bytes is a multiple of neither 4 nor 8, so this buffer has a wrong length both as floats
  // and as ints.
  const std::vector<uint8_t> odd(7);
  const std::vector<uint64_t> three_ids = {1, 2, 3};
  // Three ints are the right 24 bytes for three slots, so this case passes the length check and is
  // refused for the 7 given twice.
  const std::vector<uint64_t> repeated_ids = {7, 8, 7};
  std::vector<float> with_nan = delta, with_inf = delta;
  // With kDim 4, index 5 is vector 5 / 4 = 1, component 5 % 4 = 1; index 11 below is vector 2,
  // component 3.
  with_nan[5] = std::numeric_limits<float>::quiet_NaN();
  with_inf[11] = -std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"dim 0 first, before wrong deltas and ids",
       [&](RebuildRequest& r) {
         r.dim = 0;
         r.delta_vectors = std::span(odd);
         r.slot_ids = std::span(odd);
       },
       "dim must be > 0"},
      {"delta bytes",
       [&](RebuildRequest& r) { r.delta_vectors = std::span(odd); },
       "delta_vectors length (7) does not match delta_count*dim*4 (48)"},
      {"delta bytes with count 0",
       [&](RebuildRequest& r) { r.delta_count = 0; },
       "delta_vectors length (48) does not match delta_count*dim*4 (0)"},
      {"slot ids: two live slots and three new vectors need 40 bytes",
       [&](RebuildRequest& r) {
         // The request names no existing index, yet the two live slots still count towards the
         // nodes: (2 + 3) * 8 = 40.
         r.live_old_slots = {0, 1};
         r.slot_ids = bytes_of(three_ids);
       },
       "slot_ids length (24) does not match node_count*8 (40)"},
      {"a NaN component", [&](RebuildRequest& r) { r.delta_vectors = bytes_of(with_nan); },
       "delta_vectors holds NaN at vector 1, component 1 (every component "
       "must be a finite number)"},
      {"an infinite component",
       [&](RebuildRequest& r) { r.delta_vectors = bytes_of(with_inf); },
       "delta_vectors holds -inf at vector 2, component 3 (every component "
       "must be a finite number)"},
      {"one int for two slots",
       [&](RebuildRequest& r) { r.slot_ids = bytes_of(repeated_ids); },
       "slot_ids gives the int 7 to slots 0 and 2 (each int names one slot)"},
      {"configuration", [&](RebuildRequest& r) { r.config->mode = "fast"; },
       "unknown DiskANN mode 'fast' (expected 'in-memory', 'hybrid', or "
       "'on-disk')"},
      {"negative generation",
       [&](RebuildRequest& r) { r.source_generation = -1.0; },
       "source_generation -1 is not a non-negative finite number"},
      {"NaN generation",
       [&](RebuildRequest& r) {
         r.source_generation = std::numeric_limits<double>::quiet_NaN();
       },
       "source_generation NaN is not a non-negative finite number"},
      {"infinite generation",
       [&](RebuildRequest& r) {
         r.source_generation = std::numeric_limits<double>::infinity();
       },
       "source_generation inf is not a non-negative finite number"},
      {"negative BigInt generation",
       [&](RebuildRequest& r) {
         r.source_generation = BigIntWord{true, 1};
       },
       "BigInt must be non-negative"},
      {"variant alone", [&](RebuildRequest& r) { r.model_variant = "fp16"; },
       "model_variant was supplied without model_id/model_dimension (a weight "
       "variant with no model names nothing)"},
      {"id alone",
       [&](RebuildRequest& r) {
         // With an id present the variant is no longer alone, so the missing dimension is what
         // gets reported.
         r.model_id = "m";
         r.model_variant = "fp16";
       },
       "model_id and model_dimension must be supplied together (half a model "
       "identity is unverifiable at open time)"},
      {"dimension alone", [&](RebuildRequest& r) { r.model_dimension = 4; },
       "model_id and model_dimension must be supplied together (half a model "
       "identity is unverifiable at open time)"},
      {"empty id before empty variant",
       [&](RebuildRequest& r) {
         r.model_id = "";
         r.model_dimension = 4;
         r.model_variant = "";
       },
       "model_id must be a non-empty provider/model identifier"},
      {"empty variant",
       [&](RebuildRequest& r) {
         r.model_id = "m";
         r.model_dimension = 4;
         r.model_variant = "";
       },
       "model_variant must be a non-empty weight-variant name (e.g. "
       "'int8-native') \u2014 omit it entirely to stamp an unknown leg"},
      {"dimension 0 with an id",
       [&](RebuildRequest& r) {
         // Zero counts as a supplied dimension: it completes the pair with the id, whereas an
         // empty id or variant string is refused.
         r.model_id = "m";
         r.model_dimension = 0;
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one case's change can't leak into the next.
    RebuildRequest r = request(std::nullopt, {}, delta, "/x/out.dkan");
    c.change(r);
    const char* error = c.error;
    auto p = validate_rebuild_params(r);
    if (!error) {
      EXPECT_TRUE(p.is_ok()) << p.error().message();
    } else {
      ASSERT_FALSE(p.is_ok());
      EXPECT_EQ(p.error().message(), error);
    }
  }
}

// Fractions are cut, not rounded (3.9 gives 3), and values past the 64-bit range stop at kMax:
// 18446744073709551616.0 is 2^64, one more than kMax. Negative zero is not refused as negative.
// 9007199254740993 is 2^53 + 1, which a double can't hold, so the literal is already 2^53 before
// validation sees it.
TEST(RebuildParams, GenerationsTruncateAndSaturate) {
  const std::vector<float> delta = vectors(1, 1);
  const struct {
    SourceGenerationValue given;
    uint64_t expected;
  } cases[] = {
      {-0.0, 0},
      {3.9, 3},
      {1e30, kMax},
      {18446744073709551616.0, kMax},
      {9007199254740993.0, 9007199254740992},  // the double nearest
      {BigIntWord{false, 5, true}, 5},
      {BigIntWord{false, 5, false}, kMax},  // 2^64 + 5 and wider
  };
  for (const auto& c : cases) {
    RebuildRequest r = request(std::nullopt, {}, delta, "/x/out.dkan");
    r.source_generation = c.given;
    auto p = validate_rebuild_params(r);
    ASSERT_OK(p);
    EXPECT_EQ(p->source_generation, c.expected);
  }
}

TEST(RebuildParams, CopiesBytesAndModel) {
  const std::vector<float> delta = vectors(2, 1);
  // The second int needs more than 32 bits, so a copy that narrowed it would show.
  const std::vector<uint64_t> ids = {9, (uint64_t{1} << 40) + 3};
  RebuildRequest r = request(std::nullopt, {}, delta, "/x/out.dkan", &ids);
  r.model_id = "acme/encoder";
  r.model_dimension = 384;
  auto p = validate_rebuild_params(r);
  ASSERT_OK(p);
  EXPECT_EQ(*p->delta_vectors, delta);
  EXPECT_EQ(*p->slot_ids, ids);
  EXPECT_EQ(p->model, (ModelIdentity{"acme/encoder", 384, std::nullopt}));
  // The request set no generation, and that must stay distinct from a generation of 0.
  EXPECT_FALSE(p->source_generation.has_value());
  EXPECT_EQ(p->options.mode, DiskAnnMode::kInMemory);
}

}  // namespace rebuild_params_test
}  // namespace
}  // namespace tavrin::vector
