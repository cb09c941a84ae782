/*
 * Checks serialised roaring bitmaps and reads them in several ways: decoded into CRoaring objects,
 * viewed in place, counted as a union, or appended to a vector of ints. The 32-bit rules live in
 * walk_32, which can also record where each container's data lies; the readers walk first and then
 * use those places without repeating the bounds checks. One shortcut for a lone array container
 * repeats the checks it needs. The 64-bit walk steps through its buckets with the 32-bit
 * functions. Views and union counts keep pointers into the caller's bytes, so those bytes must
 * stay alive and unchanged while they are used.
 */
#include "codecs/roaring_portable.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

#include "common/coding.h"
#include "common/fatal.h"

namespace tavrin::codecs {
namespace {

constexpr uint32_t kCookieNoRun = 12346;  // u32 cookie, then a u32 count
constexpr uint32_t kCookieRun = 12347;    // low 16 bits; high 16 = count - 1
constexpr uint32_t kMaxContainers = 65536;
// An array spends 2 bytes per value, so at 4096 values it takes 8192 bytes, the same as a bitset;
// beyond that the bitset is smaller.
constexpr uint32_t kMaxArrayValues = 4096;  // more values make a bitset
constexpr uint32_t kNoOffsetThreshold = 4;  // run-cookie bitmaps with fewer
                                            // containers have no offsets
constexpr size_t kBitsetWords = 1024;       // 65536 bits
constexpr size_t kBitsetBytes = kBitsetWords * 8;
constexpr size_t kMinBucketBytes = 4 + 8;  // key + an empty bitmap

// `at` counts from the start of the span given to the walk. For a bitmap inside a 64-bit map that
// is the bitmap's own start, so walk_64 puts the bucket's position in front of the message.
Status refuse(const char* rule, size_t at) {
  return Status::corruption(std::string("roaring portable bitmap: ") + rule +
                            " at byte " + std::to_string(at));
}

// The content checks read every byte of a bitmap, so each has a fast form
// for the CPU at hand (picked once at run time) beside a baseline one.
__attribute__((target("popcnt"))) uint64_t popcount_popcnt(const uint8_t* p) {
  uint64_t total = 0;
  for (size_t i = 0; i < kBitsetWords; ++i) {
    total += static_cast<uint64_t>(__builtin_popcountll(load_u64(p + i * 8)));
  }
  return total;
}

// Without popcnt the builtin is a library call per word; this vectorises.
uint64_t popcount_baseline(const uint8_t* p) {
  uint64_t total = 0;
  for (size_t i = 0; i < kBitsetWords; ++i) {
    uint64_t x = load_u64(p + i * 8);
    // Counts bits in fields that double in width: pairs, then nibbles, then bytes. For a low byte
    // of 0xFF the steps give 0xAA (2 per pair), 0x44 (4 per nibble) and 8. The multiplication then
    // sums the eight byte counts into the top byte, which cannot overflow because the sum is at
    // most 64.
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    total += (x * 0x0101010101010101ULL) >> 56;
  }
  return total;
}

// Eight words a step where the CPU counts bits in vectors.
__attribute__((target("avx512f,avx512vpopcntdq"))) uint64_t popcount_avx512(
    const uint8_t* p) {
  // Eight running 64-bit sums, one per lane, added together only at the end. The 8192 bytes take
  // exactly 128 steps, so no tail is left over, and the loads are unaligned because a container
  // can begin at any byte offset.
  __m512i total = _mm512_setzero_si512();
  for (size_t i = 0; i < kBitsetBytes; i += 64)
    total = _mm512_add_epi64(
        total, _mm512_popcnt_epi64(_mm512_loadu_si512(p + i)));
  return static_cast<uint64_t>(_mm512_reduce_add_epi64(total));
}

uint64_t bitset_popcount(const uint8_t* p) {
  // The vector and popcnt versions contain instructions that fault on a CPU lacking them, so each
  // may be called only after its test here. The statics are set once, on the first call.
  static const bool has_vpopcnt = __builtin_cpu_supports("avx512f") &&
                                  __builtin_cpu_supports("avx512vpopcntdq");
  static const bool has_popcnt = __builtin_cpu_supports("popcnt");
  if (has_vpopcnt) return popcount_avx512(p);
  return has_popcnt ? popcount_popcnt(p) : popcount_baseline(p);
}

// One body, compiled for AVX2 and for the baseline (the compiler vectorises
// it for each).
[[gnu::always_inline]] inline bool ascending_body(const uint8_t* p,
                                                  uint32_t count) {
  // Failures are gathered in `bad` instead of returning early, since a loop without an exit can be
  // vectorised. A count of 0 or 1 has no pair to compare and passes.
  uint32_t bad = 0;
  for (uint32_t i = 1; i < count; ++i) {
    bad |= load_u16(p + 2 * i) <= load_u16(p + 2 * (i - 1));
  }
  return bad == 0;
}
__attribute__((target("avx2"))) bool ascending_avx2(const uint8_t* p,
                                                    uint32_t count) {
  return ascending_body(p, count);
}
bool ascending_baseline(const uint8_t* p, uint32_t count) {
  return ascending_body(p, count);
}

bool array_strictly_ascending(const uint8_t* p, uint32_t count) {
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  return has_avx2 ? ascending_avx2(p, count) : ascending_baseline(p, count);
}

// Runs are (start, length - 1) pairs; each must end by 65535 and begin past
// the end of the previous one with a gap (touching runs would be one run).
bool runs_well_formed(const uint8_t* p, uint32_t runs) {
  // Later code reads the run at index count - 1, so a container without runs must not get past
  // this point.
  if (runs == 0) return false;
  uint32_t next_allowed = 0;  // smallest start the next run may have
  for (uint32_t i = 0; i < runs; ++i) {
    const uint32_t start = load_u16(p + 4 * i);
    // Summed in 32 bits so that a run past 65535 shows up instead of wrapping. A run (10, 4)
    // covers 10 to 14 and sets next_allowed to 16, so a run starting at 15 is refused as touching.
    // After a run that ends at 65535 the bound is 65537, which no 16-bit start can reach.
    const uint32_t end = start + load_u16(p + 4 * i + 2);  // inclusive
    if (start < next_allowed || end > 0xFFFF) return false;
    next_allowed = end + 2;
  }
  return true;
}

// The 64-bit walk; fills `out` when given.
Result<size_t> walk_64(std::span<const uint8_t> bytes, Buckets64* out) {
  const size_t size = bytes.size();
  if (size < 8) return refuse("truncated bucket count", 0);
  const uint64_t count = load_u64(bytes.data());
  // Dividing the bytes left, rather than multiplying the count, keeps a huge count from
  // overflowing. With 30 bytes, (30 - 8) / 12 is 1, so a count of 2 is refused before the loop
  // starts.
  if (count > (size - 8) / kMinBucketBytes) {
    return refuse("bucket count larger than the bytes can hold", 0);
  }
  size_t pos = 8;
  for (uint64_t i = 0; i < count; ++i) {
    if (size - pos < 4) return refuse("truncated bucket key", pos);
    const uint32_t key = load_u32(bytes.data() + pos);
    pos += 4;
    const auto rest = bytes.subspan(pos);
    const auto where = [&] {
      return "bucket " + std::to_string(i) + " at byte " +
             std::to_string(pos - 4) + ": ";
    };
    if (out != nullptr) {
      auto decoded = read_validated_32(rest);
      if (!decoded) return decoded.error().with_prefix(where());
      // The end hint makes insertion cheap when keys ascend, but order is not checked: a key out
      // of order still lands in its sorted place, and a repeated key replaces the earlier bitmap.
      out->insert_or_assign(out->end(), key, std::move(decoded->bitmap));
      pos += decoded->size;
    } else {
      auto checked = validate_portable_32(rest);
      if (!checked) return checked.error().with_prefix(where());
      pos += *checked;
    }
  }
  return pos;
}

// Where a validated container lies, for views.
struct ContainerPlace {
  uint16_t key;
  uint8_t kind;  // 0 array, 1 bitset, 2 run
  uint32_t count;
  // Offset of the data itself from the start of the bitmap; for a run container it lies past the
  // 16-bit run count.
  size_t at;
};

// The 32-bit walk; records each container's place in `places` when given.
Result<size_t> walk_32(std::span<const uint8_t> bytes,
                       std::vector<ContainerPlace>* places);

}  // namespace

// Returns how many bytes the bitmap takes, which may be fewer than the span holds. Bytes after it
// are not an error, which lets walk_64 pass all the rest of its input and move on by the result.
Result<size_t> validate_portable_32(std::span<const uint8_t> bytes) {
  return walk_32(bytes, nullptr);
}

namespace {

Result<size_t> walk_32(std::span<const uint8_t> bytes,
                       std::vector<ContainerPlace>* places) {
  const uint8_t* p = bytes.data();
  const size_t size = bytes.size();
  if (size < 4) return refuse("truncated cookie", 0);
  const uint32_t cookie = load_u32(p);
  // From here on `pos` moves only over bytes already checked to exist, so `size - pos` cannot wrap
  // below zero. A new step must test the length before it advances.
  size_t pos = 4;
  bool has_runs;
  uint32_t count;
  if ((cookie & 0xFFFF) == kCookieRun) {
    has_runs = true;
    // A cookie of 0x0002303B has 12347 in its low half and 2 in its high half, giving 3
    // containers. The result lies between 1 and 65536, so it needs no upper check, and this form
    // cannot express an empty bitmap.
    count = (cookie >> 16) + 1;
  } else if (cookie == kCookieNoRun) {
    if (size < 8) return refuse("truncated container count", 4);
    has_runs = false;
    count = load_u32(p + 4);
    if (count > kMaxContainers) return refuse("too many containers", 4);
    pos = 8;
  } else {
    return refuse("unknown cookie", 0);
  }

  const uint8_t* run_flags = p + pos;
  if (has_runs) {
    const size_t flag_bytes = (count + 7) / 8;
    if (size - pos < flag_bytes) return refuse("truncated run flags", pos);
    pos += flag_bytes;
  }
  const uint8_t* headers = p + pos;  // (key, cardinality - 1) per container
  if (size - pos < 4 * size_t{count}) {
    return refuse("truncated container headers", pos);
  }
  pos += 4 * size_t{count};
  if (!has_runs || count >= kNoOffsetThreshold) {
    // Offsets repeat what the walk below computes; CRoaring skips them too.
    if (size - pos < 4 * size_t{count}) return refuse("truncated offsets", pos);
    pos += 4 * size_t{count};
  }

  // Starting at -1 lets the first container have key 0. The strict order checked here is what the
  // binary search by key and the ascending output rely on.
  int32_t previous_key = -1;
  for (uint32_t k = 0; k < count; ++k) {
    const int32_t key = load_u16(headers + 4 * k);
    // The header stores one less than the cardinality, so 0 means 1 value and 65535 means 65536.
    // An array or bitset container therefore cannot be empty.
    const uint32_t cardinality = uint32_t{load_u16(headers + 4 * k + 2)} + 1;
    if (key <= previous_key) {
      return refuse("container keys not strictly ascending",
                    static_cast<size_t>(headers - p) + 4 * k);
    }
    previous_key = key;
    // Flags are packed lowest bit first: container 10 is bit 2 of byte 1. The flag is tested
    // before the cardinality, because a run container may hold any number of values.
    const bool is_run = has_runs && ((run_flags[k / 8] >> (k % 8)) & 1) != 0;
    if (is_run) {
      if (size - pos < 2) return refuse("truncated run count", pos);
      const uint32_t runs = load_u16(p + pos);
      pos += 2;
      if (size - pos < 4 * size_t{runs}) return refuse("truncated runs", pos);
      if (!runs_well_formed(p + pos, runs)) {
        return refuse(
            "run container empty, unsorted, overlapping or past 65535", pos);
      }
      if (places) places->push_back({static_cast<uint16_t>(key), 2, runs, pos});
      pos += 4 * size_t{runs};
    } else if (cardinality > kMaxArrayValues) {
      if (size - pos < kBitsetBytes) return refuse("truncated bitset", pos);
      if (bitset_popcount(p + pos) != cardinality) {
        return refuse("bitset cardinality differs from its popcount", pos);
      }
      if (places)
        places->push_back({static_cast<uint16_t>(key), 1, cardinality, pos});
      pos += kBitsetBytes;
    } else {
      if (size - pos < 2 * size_t{cardinality}) {
        return refuse("truncated array", pos);
      }
      if (!array_strictly_ascending(p + pos, cardinality)) {
        return refuse("array values not strictly ascending", pos);
      }
      if (places)
        places->push_back({static_cast<uint16_t>(key), 0, cardinality, pos});
      pos += 2 * size_t{cardinality};
    }
  }
  return pos;
}

// A walked container is its kind (0 array, 1 bitset, 2 run), its count
// (values, or runs) and its data.

// The ints a container holds: its count, or for a run container the sum of
// its run lengths.
uint64_t container_members(uint8_t kind, uint32_t count, const uint8_t* data) {
  // For runs `count` is the number of runs, not of ints. Runs (0, 9) and (20, 0) hold 10 + 1 = 11
  // ints.
  if (kind != 2) return count;
  uint64_t members = 0;
  for (uint32_t r = 0; r < count; ++r)
    members += uint64_t{load_u16(data + 4 * r + 2)} + 1;
  return members;
}

uint64_t members_of(const ContainerPlace& c, const uint8_t* bytes) {
  return container_members(c.kind, c.count, bytes + c.at);
}

// The greatest low 16 bits a container holds.
uint32_t container_greatest(uint8_t kind, uint32_t count, const uint8_t* data) {
  switch (kind) {
    case 0:
      // Values and runs ascend, so the last entry holds the greatest. `count` must be at least 1,
      // which the walk ensures.
      return load_u16(data + 2 * (count - 1));
    case 2:
      return uint32_t{load_u16(data + 4 * (count - 1))} +
             load_u16(data + 4 * (count - 1) + 2);
    default:
      break;
  }
  // Scans down from the top word. If word 2 is the highest one in use and its top bit is 5,
  // __builtin_clzll gives 58 and the result is 2 * 64 + 63 - 58 = 133. The zero test must come
  // first, as the builtin is undefined for 0.
  for (uint32_t w = kBitsetWords; w-- > 0;) {
    const uint64_t word = load_u64(data + 8 * w);
    if (word != 0) return w * 64 + 63 - __builtin_clzll(word);
  }
  return 0;  // unreachable: a validated bitset holds over 4096 values
}

// Sets the bits of a container's members in the 1024 words at `base`.
void container_fill(uint8_t kind, uint32_t count, const uint8_t* data,
                    uint64_t* base) {
  switch (kind) {
    case 1:
      for (size_t w = 0; w < kBitsetWords; ++w) base[w] |= load_u64(data + 8 * w);
      break;
    case 0:
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t v = load_u16(data + 2 * i);
        base[v >> 6] |= uint64_t{1} << (v & 63);
      }
      break;
    default:
      for (uint32_t r = 0; r < count; ++r) {
        // Kept in 32 bits: a run may end at 65535, and a 16-bit loop variable would wrap to 0
        // there and never finish.
        const uint32_t start = load_u16(data + 4 * r);
        const uint32_t end = start + load_u16(data + 4 * r + 2);
        for (uint32_t v = start; v <= end; ++v)
          base[v >> 6] |= uint64_t{1} << (v & 63);
      }
      break;
  }
}

}  // namespace

bool starts_with_empty_32(std::span<const uint8_t> bytes) {
  // Only the cookie and count are read, with no walk. The run cookie implies at least one
  // container, so this is the only form an empty bitmap can take.
  return bytes.size() >= 8 && load_u32(bytes.data()) == kCookieNoRun &&
         load_u32(bytes.data() + 4) == 0;
}

Result<PortableView32> view_validated_32(std::span<const uint8_t> bytes) {
  std::vector<ContainerPlace> places;
  auto size = walk_32(bytes, &places);
  if (!size) return size.error();
  PortableView32 view;
  view.size_ = *size;
  view.containers_.reserve(places.size());
  for (const ContainerPlace& c : places) {
    const auto kind = static_cast<PortableView32::Kind>(c.kind);
    view.containers_.push_back({c.key, kind, c.count, bytes.data() + c.at});
    view.cardinality_ += members_of(c, bytes.data());
  }
  // greatest() reads the last container, so it must not run on an empty view.
  if (!view.empty()) view.maximum_ = view.greatest();
  return view;
}

const PortableView32::Container* PortableView32::find(uint16_t key) const {
  size_t lo = 0;
  size_t hi = containers_.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (containers_[mid].key < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < containers_.size() && containers_[lo].key == key
             ? &containers_[lo]
             : nullptr;
}

bool PortableView32::contains(uint32_t value) const {
  // Values above the maximum are answered without a search. An empty view has no meaningful
  // maximum, hence the second test.
  if (value > maximum_ || containers_.empty()) return false;
  const Container* c = find(static_cast<uint16_t>(value >> 16));
  if (c == nullptr) return false;
  const uint16_t low = static_cast<uint16_t>(value);
  switch (c->kind) {
    case Kind::kBitset:
      // The words are stored little-endian, so a bit can be found by byte: 70 is bit 6 of byte 8,
      // the same bit as bit 6 of word 1.
      return (c->data[low >> 3] >> (low & 7)) & 1;
    case Kind::kArray: {
      uint32_t lo = 0;
      uint32_t hi = c->count;
      while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        if (load_u16(c->data + 2 * mid) < low)
          lo = mid + 1;
        else
          hi = mid;
      }
      return lo < c->count && load_u16(c->data + 2 * lo) == low;
    }
    case Kind::kRun: {
      // The last run starting at or below `low`.
      uint32_t lo = 0;
      uint32_t hi = c->count;
      while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        if (load_u16(c->data + 4 * mid) <= low)
          lo = mid + 1;
        else
          hi = mid;
      }
      // At 0, even the first run starts above `low`. Otherwise the run before `lo` is the only one
      // that can hold it, and `low - start` cannot wrap. For the run (10, 4), 14 gives 4 <= 4 and
      // is in; 15 gives 5 and is not.
      if (lo == 0) return false;
      const uint32_t start = load_u16(c->data + 4 * (lo - 1));
      return low - start <= load_u16(c->data + 4 * (lo - 1) + 2);
    }
  }
  return false;
}

uint32_t PortableView32::greatest() const {
  const Container& c = containers_.back();
  return (uint32_t{c.key} << 16) |
         container_greatest(static_cast<uint8_t>(c.kind), c.count, c.data);
}

void PortableView32::fill_bitset(uint64_t* words) const {
  for (const Container& c : containers_) {
    // Each key owns 1024 words, so key 3 starts at word 3072 and `words` must reach past the last
    // key's block. A bitset overwrites its block while arrays and runs only set bits, so the words
    // must be zero beforehand for the result to equal the bitmap.
    uint64_t* base = words + size_t{c.key} * kBitsetWords;
    if (c.kind == Kind::kBitset)
      std::memcpy(base, c.data, kBitsetBytes);
    else
      container_fill(static_cast<uint8_t>(c.kind), c.count, c.data, base);
  }
}

Status UnionCount32::add(std::span<const uint8_t> bytes) {
  thread_local std::vector<ContainerPlace> places;
  // The vector is reused between calls and may hold entries of an earlier walk, even a refused
  // one. Nothing is added to the union until the walk succeeds, so refused bytes leave it as it
  // was.
  places.clear();
  auto size = walk_32(bytes, &places);
  if (!size) return size.error();
  for (const ContainerPlace& c : places)
    containers_.push_back({c.key, c.kind, c.count, bytes.data() + c.at});
  if (!places.empty()) {
    const ContainerPlace& c = places.back();
    const uint32_t greatest =
        (uint32_t{c.key} << 16) |
        container_greatest(c.kind, c.count, bytes.data() + c.at);
    if (!maximum_ || greatest > *maximum_) maximum_ = greatest;
  }
  return Status::ok();
}

uint64_t UnionCount32::cardinality() {
  // Sorting brings containers with the same key together. Their order within a key does not
  // matter, since their bits are simply ORed.
  std::sort(containers_.begin(), containers_.end(),
            [](const Container& a, const Container& b) { return a.key < b.key; });
  uint64_t total = 0;
  for (size_t i = 0; i < containers_.size();) {
    size_t j = i + 1;
    while (j < containers_.size() && containers_[j].key == containers_[i].key)
      ++j;
    // A key held by one container needs no bitset. Otherwise shared values must count once: arrays
    // {1, 2} and {2, 3} under one key fill three bits, where adding their counts would give 4.
    if (j - i == 1) {
      const Container& c = containers_[i];
      total += container_members(c.kind, c.count, c.data);
    } else {
      scratch_.assign(kBitsetWords, 0);
      for (size_t k = i; k < j; ++k) {
        const Container& c = containers_[k];
        container_fill(c.kind, c.count, c.data, scratch_.data());
      }
      total += bitset_popcount(reinterpret_cast<const uint8_t*>(scratch_.data()));
    }
    i = j;
  }
  return total;
}

Result<uint64_t> append_validated_32(std::span<const uint8_t> bytes,
                                     uint64_t limit,
                                     std::vector<uint64_t>* out) {
  // One array container, the shape of a small list: checked as the walk
  // checks it and read in the same pass. Any other shape, or bytes the walk
  // would refuse, take the walk (which gives its message).
  const uint8_t* p = bytes.data();
  if (bytes.size() >= 16 && load_u32(p) == kCookieNoRun &&
      load_u32(p + 4) == 1) {
    // The 16 bytes before the values are the cookie, the count, one header (key, cardinality - 1)
    // and one offset, 4 bytes each.
    const uint64_t high = uint64_t{load_u16(p + 8)} << 16;
    const uint32_t cardinality = uint32_t{load_u16(p + 10)} + 1;
    if (cardinality <= kMaxArrayValues &&
        bytes.size() - 16 >= 2 * size_t{cardinality} &&
        array_strictly_ascending(p + 16, cardinality)) {
      // Over the limit, the count is returned as a success and `out` is untouched; the caller must
      // compare the result with `limit` to learn whether anything was appended.
      if (cardinality > limit) return cardinality;
      if (out->capacity() - out->size() < cardinality)
        out->reserve(std::max(out->size() + cardinality, 2 * out->capacity()));
      for (uint32_t i = 0; i < cardinality; ++i)
        out->push_back(high | load_u16(p + 16 + 2 * i));
      return cardinality;
    }
  }
  // Reused, so that reading many small lists allocates nothing per list.
  thread_local std::vector<ContainerPlace> places;
  places.clear();
  auto size = walk_32(bytes, &places);
  if (!size) return size.error();
  uint64_t members = 0;
  for (const ContainerPlace& c : places) members += members_of(c, bytes.data());
  if (members > limit) return members;
  // Grown geometrically: a caller appending many small lists to one vector
  // must not reallocate (and copy) it at every list.
  if (out->capacity() - out->size() < members)
    out->reserve(std::max(out->size() + members, 2 * out->capacity()));
  for (const ContainerPlace& c : places) {
    const uint8_t* data = bytes.data() + c.at;
    const uint64_t high = uint64_t{c.key} << 16;
    if (c.kind == 0) {  // array
      for (uint32_t i = 0; i < c.count; ++i)
        out->push_back(high | load_u16(data + 2 * i));
    } else if (c.kind == 1) {  // bitset
      for (size_t w = 0; w < kBitsetWords; ++w) {
        // Takes the lowest set bit and then clears it, so values come out ascending: 0b10100 in
        // word w gives w * 64 + 2, then w * 64 + 4.
        uint64_t bits = load_u64(data + 8 * w);
        while (bits != 0) {
          out->push_back(high | (w * 64 + std::countr_zero(bits)));
          bits &= bits - 1;
        }
      }
    } else {  // runs
      for (uint32_t r = 0; r < c.count; ++r) {
        const uint64_t start = load_u16(data + 4 * r);
        const uint64_t end = start + load_u16(data + 4 * r + 2);
        for (uint64_t v = start; v <= end; ++v) out->push_back(high | v);
      }
    }
  }
  return members;
}

Result<Decoded32> read_validated_32(std::span<const uint8_t> bytes) {
  auto size = validate_portable_32(bytes);
  if (!size) return size.error();
  // Passes the validated size rather than the whole span, so CRoaring sees only this bitmap's
  // bytes. The Roaring made below takes over `raw`.
  roaring_bitmap_t* raw = roaring_bitmap_portable_deserialize_safe(
      reinterpret_cast<const char*>(bytes.data()), *size);
  // Validated bytes always deserialise; only a failed allocation is left.
  TAVRIN_CHECK(raw != nullptr,
               "roaring portable bitmap: deserialising validated bytes failed "
               "(out of memory)");
  return Decoded32{Roaring(raw), *size};
}

Result<size_t> validate_portable_64(std::span<const uint8_t> bytes) {
  return walk_64(bytes, nullptr);
}

Result<Decoded64> read_validated_64(std::span<const uint8_t> bytes) {
  Decoded64 decoded;
  // A walk refused midway leaves the earlier buckets in `decoded`; returning the error drops them,
  // so a caller gets the whole map or none of it.
  auto size = walk_64(bytes, &decoded.buckets);
  if (!size) return size.error();
  decoded.size = *size;
  return decoded;
}

}  // namespace tavrin::codecs
