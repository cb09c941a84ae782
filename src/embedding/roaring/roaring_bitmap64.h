// RoaringBitmap64: one set of unsigned 64-bit integers as a 64-bit roaring
// map (codecs::Buckets64: high 32 bits -> bitmap of the low 32 bits), the
// state behind NativeRoaringBitmap64 and the C handles. Its byte form is the
// 64-bit portable format (docs/formats/roaring_portable.md).
//
// An entry is made by the first value added under its key and removed when
// a removal empties it. The set operations leave empty results out, but an
// entry with an empty bitmap can still exist (read from bytes, or a key of
// the left operand of a difference): every query treats it as holding
// nothing, and it is written back. Not synchronised. Running out of memory
// ends the process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/roaring_portable.h"

namespace tavrin::embedding {

class RoaringBitmap64 {
 public:
  RoaringBitmap64() = default;
  explicit RoaringBitmap64(codecs::Buckets64 map) : map_(std::move(map)) {}

  void add(uint64_t value);
  bool try_add(uint64_t value);
  void remove(uint64_t value);
  bool contains(uint64_t value) const;
  void clear() { map_.clear(); }
  uint64_t size() const;
  bool is_empty() const;
  std::optional<uint64_t> minimum() const;
  std::optional<uint64_t> maximum() const;
  // Every value, ascending.
  std::vector<uint64_t> to_vector() const;

  // 8 + 4 * entries + the entries' portable sizes.
  size_t serialized_size() const;
  std::vector<uint8_t> serialize() const;
  // The map the bytes describe (entries in any key order; a repeated key
  // keeps its last bitmap; bytes after the last entry ignored), or an empty
  // map when they are no valid 64-bit portable form. Never reads past
  // `bytes`.
  static RoaringBitmap64 deserialize(std::span<const uint8_t> bytes);

  // New maps by the rules of codecs/roaring_map64.h; operands unchanged.
  static RoaringBitmap64 union_of(const RoaringBitmap64& a,
                                  const RoaringBitmap64& b);
  static RoaringBitmap64 intersection_of(const RoaringBitmap64& a,
                                         const RoaringBitmap64& b);
  static RoaringBitmap64 symmetric_difference_of(const RoaringBitmap64& a,
                                                 const RoaringBitmap64& b);
  static RoaringBitmap64 difference_of(const RoaringBitmap64& a,
                                       const RoaringBitmap64& b);
  static RoaringBitmap64 union_of_many(
      std::span<const RoaringBitmap64* const> maps);

  const codecs::Buckets64& map() const { return map_; }

 private:
  codecs::Buckets64 map_;
};

}  // namespace tavrin::embedding
