// Structural validation of roaring bitmap bytes in the portable format, and
// the only readers of such bytes in the engine. Layout and the rules checked:
// docs/formats/roaring_portable.md.
//
// CRoaring trusts what it deserialises: a bitset container's stated
// cardinality, the order of keys and array values, run bounds; its 64-bit
// reader does not even bound the leading count. Every decoder of bitmap bytes
// from a file or from JavaScript therefore goes through this module: the bytes
// are walked and checked first, and only bytes that passed are handed to
// CRoaring, bounded by their exact size.
//
// All functions are pure and thread-safe; they never read outside `bytes`.
// Errors are Status::corruption naming the rule and the byte offset (relative
// to the start of `bytes`). Running out of memory ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <vector>

#include "common/status.h"

namespace tavrin::codecs {

// The 64-bit map: high 32 bits of each value -> bitmap of the low 32 bits.
using Buckets64 = std::map<uint32_t, Roaring>;

// Checks that `bytes` begins with one well-formed 32-bit portable bitmap and
// returns the exact number of bytes it occupies (bytes after it are not
// looked at). Refused: an unknown cookie; more than 65536 containers; any
// header, offset table or container reaching past the slice; container keys
// not strictly ascending; array values not strictly ascending; a bitset whose
// stated cardinality differs from its popcount; a run container with no runs,
// with runs unsorted, overlapping or touching, or a run past 65535.
Result<size_t> validate_portable_32(std::span<const uint8_t> bytes);

// Whether `bytes` begins with the no-run form of the empty bitmap (its
// cookie and a count of 0): 8 bytes that validate_portable_32 accepts as
// holding no members, known without a walk.
bool starts_with_empty_32(std::span<const uint8_t> bytes);

struct Decoded32 {
  Roaring bitmap;
  size_t size = 0;  // bytes consumed from the start of the slice
};

// validate_portable_32, then CRoaring's bounded deserialisation over exactly
// the validated bytes.
Result<Decoded32> read_validated_32(std::span<const uint8_t> bytes);

// A 32-bit portable bitmap that passed validate_portable_32, read in place:
// membership tests and the fill of a flat bitset read the bytes themselves,
// with no copy and no CRoaring bitmap. The bytes must outlive the view and
// stay unchanged. Thread-safe for reads.
class PortableView32 {
 public:
  PortableView32() = default;

  bool empty() const { return containers_.empty(); }
  uint64_t cardinality() const { return cardinality_; }
  // The greatest member. REQUIRES: !empty().
  uint32_t maximum() const { return maximum_; }
  // The bytes the bitmap occupies from the start of the slice.
  size_t size() const { return size_; }
  bool contains(uint32_t value) const;
  // The words of a flat bitset that holds every member: 1024 per 16-bit key
  // up to the greatest (0 when empty).
  size_t bitset_words() const {
    return empty() ? 0 : (size_t{containers_.back().key} + 1) * 1024;
  }
  // Sets bit v (word v / 64, bit v % 64) for every member v, writing only
  // the words of keys that hold members. REQUIRES: `words` holds
  // bitset_words() words.
  void fill_bitset(uint64_t* words) const;

 private:
  friend Result<PortableView32> view_validated_32(std::span<const uint8_t>);
  enum class Kind : uint8_t { kArray, kBitset, kRun };
  struct Container {
    uint16_t key;
    Kind kind;
    uint32_t count;  // values (array, bitset) or runs
    const uint8_t* data;
  };
  const Container* find(uint16_t key) const;
  uint32_t greatest() const;

  std::vector<Container> containers_;  // keys ascending
  uint64_t cardinality_ = 0;
  uint32_t maximum_ = 0;
  size_t size_ = 0;
};

// validate_portable_32, keeping the place of each container.
Result<PortableView32> view_validated_32(std::span<const uint8_t> bytes);

// The member count of a union of 32-bit portable bitmaps read in place,
// building no bitmap: a container key that one bitmap holds counts that
// container's members; a key that several hold is united in a 65536-bit
// scratch and counted. The bytes added must outlive the counter and stay
// unchanged. Not thread-safe.
class UnionCount32 {
 public:
  // Checks `bytes` as validate_portable_32 does and takes its containers
  // in; a refused bitmap adds nothing.
  Status add(std::span<const uint8_t> bytes);
  // Members of the union of every bitmap added.
  uint64_t cardinality();
  // The greatest member of the union; nullopt when it is empty.
  std::optional<uint32_t> maximum() const { return maximum_; }

 private:
  struct Container {
    uint16_t key;
    uint8_t kind;  // as the walk names it: 0 array, 1 bitset, 2 run
    uint32_t count;
    const uint8_t* data;
  };
  std::vector<Container> containers_;
  std::vector<uint64_t> scratch_;
  std::optional<uint32_t> maximum_;
};

// validate_portable_32, then, when the bitmap holds at most `limit`
// members, appends them to `out` in ascending order. Returns how many
// members it holds (none appended when more than `limit`). Builds no
// bitmap: for callers that gather the ints of many small lists.
Result<uint64_t> append_validated_32(std::span<const uint8_t> bytes,
                                     uint64_t limit,
                                     std::vector<uint64_t>* out);

// Checks the 64-bit portable form: a u64 count n, then n times a u32 key and
// a 32-bit portable bitmap (each checked as above). Returns the bytes the n
// buckets occupy. A count that more than the slice could hold (every bucket
// takes at least 12 bytes) is refused before any bucket is read. Keys may
// come in any order and may repeat: readers keep the last bitmap of a key.
Result<size_t> validate_portable_64(std::span<const uint8_t> bytes);

struct Decoded64 {
  Buckets64 buckets;  // every bucket read, empty ones included
  size_t size = 0;    // bytes consumed from the start of the slice
};

// Reads the 64-bit portable form as validate_portable_64 checks it; a key that
// occurs again replaces the bitmap read earlier under it.
Result<Decoded64> read_validated_64(std::span<const uint8_t> bytes);

}  // namespace tavrin::codecs
