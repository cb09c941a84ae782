// Posting lists beside raw CRoaring: set operations, validated decoding, and
// the opaque id set round trip. Arguments: the range the 1M random ints are
// drawn from (4M: dense, bitset containers; 64M: sparse, array containers).
#include <benchmark/benchmark.h>

#include <random>
#include <roaring/roaring64map.hh>
#include <vector>

#include "codecs/opaque_id_set.h"
#include "codecs/posting_list.h"
#include "codecs/roaring_portable.h"

namespace {

using tavrin::IdSpace;
using tavrin::codecs::PostingList;

// Measures posting lists against the CRoaring bitmaps they are compared with, on sets of one
// million random integers. The inputs come from random_ints with fixed seeds, so the contenders
// for a given range and width work on equal sets. The set operations time a copy plus one in-place
// operation, the decoders start from bytes serialized before the loop, and the id set benchmarks
// turn integers into a buffer, back again, or both. Inputs are prepared outside the timed loops
// throughout.
constexpr size_t kInts = 1'000'000;

// The result is unsorted and may hold duplicates: a million draws from 4M leave about 890,000
// distinct values. The range must not be zero, since it is used as a divisor.
std::vector<uint64_t> random_ints(uint64_t range, uint64_t seed, bool wide) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> out(kInts);
  for (uint64_t& v : out) {
    v = rng() % range;
    // The ranges used here stay below 2^32, so the OR touches only bits 32 and 33 and leaves the
    // low half as drawn. A value of 5 with a second draw of 3 becomes 0x300000005. The extra draw
    // also means that wide and narrow lists from one seed have different low halves.
    if (wide) v |= (rng() % 4) << 32;  // four high halves
  }
  return out;
}

PostingList list_of(IdSpace space, const std::vector<uint64_t>& ints) {
  PostingList list(space);
  if (!list.add_many(ints).is_ok()) std::abort();
  return list;
}

Roaring roaring_of(const std::vector<uint64_t>& ints) {
  Roaring r;
  // The cast keeps only the low 32 bits, so this helper suits lists drawn with wide set to false;
  // wide values would lose their high halves.
  for (uint64_t v : ints) r.add(static_cast<uint32_t>(v));
  return r;
}

Roaring64Map roaring64_of(const std::vector<uint64_t>& ints) {
  Roaring64Map r;
  for (uint64_t v : ints) r.add(v);
  return r;
}

// ---- set operations: copy of the left operand, then the in-place operation

enum Op { kUnion, kIntersect, kDifference };

template <Op op, IdSpace space>
void BM_PostingList(benchmark::State& state) {
  const bool wide = space == IdSpace::kU64;
  // The operands use seeds 1 and 2, so they overlap only by chance. The raw benchmarks use the
  // same seeds and thus the same sets.
  const PostingList a = list_of(space, random_ints(state.range(0), 1, wide));
  const PostingList b = list_of(space, random_ints(state.range(0), 2, wide));
  for (auto _ : state) {
    // The operation overwrites its left operand, so each pass needs a new copy. Working on a
    // itself would leave later passes with an operand that already holds the result.
    PostingList r = a.copy();
    if constexpr (op == kUnion) (void)r.union_assign(b);
    if constexpr (op == kIntersect) (void)r.intersect_assign(b);
    if constexpr (op == kDifference) (void)r.difference_assign(b);
    benchmark::DoNotOptimize(r);
  }
}

template <Op op>
void BM_RawRoaring32(benchmark::State& state) {
  const Roaring a = roaring_of(random_ints(state.range(0), 1, false));
  const Roaring b = roaring_of(random_ints(state.range(0), 2, false));
  for (auto _ : state) {
    // This calls the C functions on the struct inside the C++ wrapper. The copy is owned by this
    // loop and must be freed on every pass, so the free is timed too, just as the destructor of r
    // is in the other set operation benchmarks.
    roaring_bitmap_t* r = roaring_bitmap_copy(&a.roaring);
    if constexpr (op == kUnion) roaring_bitmap_or_inplace(r, &b.roaring);
    if constexpr (op == kIntersect) roaring_bitmap_and_inplace(r, &b.roaring);
    if constexpr (op == kDifference)
      roaring_bitmap_andnot_inplace(r, &b.roaring);
    benchmark::DoNotOptimize(r);
    roaring_bitmap_free(r);
  }
}

template <Op op>
void BM_RawRoaring64Map(benchmark::State& state) {
  const Roaring64Map a = roaring64_of(random_ints(state.range(0), 1, true));
  const Roaring64Map b = roaring64_of(random_ints(state.range(0), 2, true));
  for (auto _ : state) {
    Roaring64Map r = a;
    if constexpr (op == kUnion) r |= b;
    if constexpr (op == kIntersect) r &= b;
    if constexpr (op == kDifference) r -= b;
    benchmark::DoNotOptimize(r);
  }
}

// Registers each posting list width next to its raw counterpart, eight runs per operation. A
// container covers 65,536 values, so a 32-bit list over 4M has 64 containers with about 15,600
// draws each, well above the 4,096 limit of an array container. Over 64M there are 1,024
// containers with about 980 draws each. The wide lists spread over four high halves, so at 4M they
// average about 3,900 draws per container, just under that limit.
#define SET_OP_BENCHES(op)                               \
  BENCHMARK_TEMPLATE2(BM_PostingList, op, IdSpace::kU32) \
      ->Arg(4 << 20)                                     \
      ->Arg(64 << 20)                                    \
      ->Unit(benchmark::kMicrosecond);                   \
  BENCHMARK_TEMPLATE(BM_RawRoaring32, op)                \
      ->Arg(4 << 20)                                     \
      ->Arg(64 << 20)                                    \
      ->Unit(benchmark::kMicrosecond);                   \
  BENCHMARK_TEMPLATE2(BM_PostingList, op, IdSpace::kU64) \
      ->Arg(4 << 20)                                     \
      ->Arg(64 << 20)                                    \
      ->Unit(benchmark::kMicrosecond);                   \
  BENCHMARK_TEMPLATE(BM_RawRoaring64Map, op)             \
      ->Arg(4 << 20)                                     \
      ->Arg(64 << 20)                                    \
      ->Unit(benchmark::kMicrosecond);

SET_OP_BENCHES(kUnion)
SET_OP_BENCHES(kIntersect)
SET_OP_BENCHES(kDifference)

// ---- decoding: validated readers beside CRoaring's unchecked safe readers

void BM_ValidatedRead32(benchmark::State& state) {
  const auto bytes =
      list_of(IdSpace::kU32, random_ints(state.range(0), 1, false)).to_bytes();
  for (auto _ : state) {
    auto decoded = tavrin::codecs::read_validated_32(bytes);
    benchmark::DoNotOptimize(decoded);
  }
  // Throughput is counted in serialized bytes, not in integers. The raw reader decodes the same
  // bytes, so the two rates compare directly.
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

void BM_RawReadSafe32(benchmark::State& state) {
  const auto bytes =
      list_of(IdSpace::kU32, random_ints(state.range(0), 1, false)).to_bytes();
  for (auto _ : state) {
    // The safe variant takes the buffer length and does not read past it. It allocates a new
    // bitmap each time, so the free below is part of the measured cost.
    roaring_bitmap_t* r = roaring_bitmap_portable_deserialize_safe(
        reinterpret_cast<const char*>(bytes.data()), bytes.size());
    benchmark::DoNotOptimize(r);
    roaring_bitmap_free(r);
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

void BM_ValidatedRead64(benchmark::State& state) {
  const auto bytes =
      list_of(IdSpace::kU64, random_ints(state.range(0), 1, true)).to_bytes();
  for (auto _ : state) {
    auto decoded = tavrin::codecs::read_validated_64(bytes);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

void BM_RawReadSafe64(benchmark::State& state) {
  const auto bytes =
      list_of(IdSpace::kU64, random_ints(state.range(0), 1, true)).to_bytes();
  for (auto _ : state) {
    Roaring64Map r = Roaring64Map::readSafe(
        reinterpret_cast<const char*>(bytes.data()), bytes.size());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

BENCHMARK(BM_ValidatedRead32)
    ->Arg(4 << 20)
    ->Arg(64 << 20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawReadSafe32)
    ->Arg(4 << 20)
    ->Arg(64 << 20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ValidatedRead64)
    ->Arg(4 << 20)
    ->Arg(64 << 20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawReadSafe64)
    ->Arg(4 << 20)
    ->Arg(64 << 20)
    ->Unit(benchmark::kMicrosecond);

// ---- opaque id sets: 1M ints to a buffer and back

void BM_OpaqueIdSetRoundTrip(benchmark::State& state, const char* space) {
  // The second character tells the width: "U64" has a 6 there and gets wide values, while "U32"
  // has a 3 and gets values that fit in 32 bits.
  const auto ints = random_ints(state.range(0), 1, space[1] == '6');
  for (auto _ : state) {
    auto bytes = tavrin::codecs::opaque_id_set_from_ints(ints, space);
    auto back = tavrin::codecs::opaque_id_set_to_ints(*bytes, UINT64_MAX);
    benchmark::DoNotOptimize(back);
  }
  // One item is one drawn integer, duplicates included, so a pass counts as a million items and
  // not as one.
  state.SetItemsProcessed(state.iterations() * kInts);
}

void BM_OpaqueIdSetEncode(benchmark::State& state, const char* space) {
  const auto ints = random_ints(state.range(0), 1, space[1] == '6');
  for (auto _ : state) {
    auto bytes = tavrin::codecs::opaque_id_set_from_ints(ints, space);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kInts);
}

void BM_OpaqueIdSetDecode(benchmark::State& state, const char* space) {
  const auto ints = random_ints(state.range(0), 1, space[1] == '6');
  // Encoding happens once, before the loop, so only the way back to integers is timed.
  const auto bytes = *tavrin::codecs::opaque_id_set_from_ints(ints, space);
  for (auto _ : state) {
    auto back = tavrin::codecs::opaque_id_set_to_ints(bytes, UINT64_MAX);
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations() * kInts);
}

// The u32 argument only labels the run in the output; the string "U32" is what reaches the
// function as space.
BENCHMARK_CAPTURE(BM_OpaqueIdSetRoundTrip, u32, "U32")
    ->Arg(4 << 20)
    ->Arg(64 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpaqueIdSetRoundTrip, u64, "U64")
    ->Arg(4 << 20)
    ->Arg(64 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpaqueIdSetEncode, u32, "U32")
    ->Arg(4 << 20)
    ->Arg(64 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpaqueIdSetDecode, u32, "U32")
    ->Arg(4 << 20)
    ->Arg(64 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
