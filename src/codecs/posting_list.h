// PostingList: the set of entity ints stored under one (field, value) key,
// in one of two representations fixed by the id space at creation:
//   U32: one 32-bit roaring bitmap of the ints;
//   U64: an ordered map from the high 32 bits of an int to a 32-bit roaring
//        bitmap of the low 32 bits (an inner bitmap may be empty; it then
//        holds nothing, but is still serialised).
// Ints cross the interface as u64 in both; iteration is ascending.
// Byte form (table payloads, Buffers): docs/formats/roaring_portable.md.
//
// A list owns its bitmaps; copy() is a deep copy and the copy constructor is
// deleted so that no copy happens by accident. Not synchronised: the owner
// guards a list. Running out of memory ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "codecs/roaring_portable.h"
#include "common/error.h"
#include "common/id_space.h"

namespace tavrin::codecs {

struct PostingListErrorTraits {
  enum class Kind : uint8_t {
    kOverflowU32 = 0,      // the value
    kVariantMismatch = 1,  // the operation, the lhs and rhs id spaces
  };
  static constexpr ErrorText<Kind> kTexts[] = {
      {Kind::kOverflowU32, StatusCode::kInvalidArgument,
       "PostingList::U32::add: int {0} exceeds u32::MAX \u2014 this chunk was "
       "created with IdSpace::U32; recreate the chunk (and its enclosing "
       "korvel) with IdSpace::U64 to store ints above 4.29 B."},
      {Kind::kVariantMismatch, StatusCode::kFailedPrecondition,
       "PostingList::{0}: variant mismatch (lhs={1}, rhs={2}) \u2014 a "
       "chunk's IdSpace is fixed at creation; mixing posting lists from "
       "different IdSpace korvels is a logic error."},
  };
};

// The error of a posting-list operation; the list is left unchanged.
class PostingListError : public Error<PostingListErrorTraits> {
 public:
  using Error::Error;

  static PostingListError overflow_u32(uint64_t value) {
    return PostingListError(Kind::kOverflowU32, std::to_string(value));
  }
  // `op` names the operation ("union_assign", ...).
  static PostingListError variant_mismatch(const char* op, IdSpace lhs,
                                           IdSpace rhs) {
    return PostingListError(Kind::kVariantMismatch, op, id_space_name(lhs),
                            id_space_name(rhs));
  }

  // The debugging form: "OverflowU32(4294967296)" or
  // "VariantMismatch { op: "union_assign", lhs: U32, rhs: U64 }".
  std::string debug_string() const;
};

// OK, or one PostingListError.
class [[nodiscard]] PostingListStatus {
 public:
  PostingListStatus() = default;
  PostingListStatus(PostingListError error)  // NOLINT
      : error_(std::move(error)) {}

  bool is_ok() const { return !error_.has_value(); }
  // REQUIRES: !is_ok().
  const PostingListError& error() const { return *error_; }
  std::string message() const { return error_ ? error_->message() : ""; }

 private:
  std::optional<PostingListError> error_;
};

class PostingList {
 public:
  class Iterator;

  // An empty list (a U32 list starts as a bitmap of capacity 0).
  explicit PostingList(IdSpace space);

  PostingList(PostingList&&) noexcept = default;
  PostingList& operator=(PostingList&&) noexcept = default;
  PostingList(const PostingList&) = delete;
  PostingList& operator=(const PostingList&) = delete;

  // A deep copy of the same variant.
  PostingList copy() const;

  IdSpace id_space() const {
    return rep_.index() == 0 ? IdSpace::kU32 : IdSpace::kU64;
  }

  // Inserts `value`. A U32 list refuses a value above 4294967295 with
  // OverflowU32; a U64 list never fails.
  PostingListStatus add(uint64_t value);
  // Inserts `value`; whether it was absent (one search, not a contains and
  // an add). REQUIRES: `value` fits the list's id space.
  bool add_if_absent(uint64_t value);
  // Inserts every value, or none: when a value overflows a U32 list the first
  // such value is reported and the list is unchanged.
  PostingListStatus add_many(std::span<const uint64_t> values);
  // Inserts every int of [begin, end) (nothing when end <= begin). A U32
  // list refuses an end above 4294967296 with OverflowU32 of end - 1 and is
  // unchanged.
  PostingListStatus add_range(uint64_t begin, uint64_t end);
  // Removes `value` if present (a U64 list keeps the inner bitmap, even empty).
  void remove(uint64_t value);
  bool contains(uint64_t value) const;
  uint64_t len() const;
  bool is_empty() const;
  // The first and last int when the list holds every int between them and
  // no other (a run of consecutive ints); nullopt for an empty list or any
  // gap.
  std::optional<std::pair<uint64_t, uint64_t>> as_run() const;
  // The largest int; nullopt for an empty list.
  std::optional<uint64_t> max() const;

  // In-place set operations; both lists must be of the same variant, else
  // VariantMismatch (op, this list's id space, other's) and no change.
  // U64 works key by key: union copies other's bitmaps under keys that this
  // list lacks; intersection drops keys that other lacks; difference touches
  // only keys present in both.
  PostingListStatus union_assign(const PostingList& other);
  PostingListStatus intersect_assign(const PostingList& other);
  PostingListStatus difference_assign(const PostingList& other);

  // Ascending iteration: for (uint64_t v : list) ...
  Iterator begin() const;
  std::default_sentinel_t end() const { return {}; }
  // Every int, ascending (bulk form of the iteration).
  std::vector<uint64_t> to_vector() const;

  // The serialised form: U32, the bitmap's portable form; U64, a u64 count of
  // inner bitmaps (empty ones included), then per key ascending the u32 key
  // and the bitmap's portable form. No run optimisation is applied.
  size_t serialized_size() const;
  // Writes exactly serialized_size() bytes to `out`.
  void serialize_into(uint8_t* out) const;
  std::vector<uint8_t> to_bytes() const;

  // Decodes the serialised form of `space` through the validating readers.
  // Never fails: bytes that do not decode give an empty list. Bytes after the
  // (last) bitmap are ignored; a U64 key that repeats keeps its last bitmap.
  static PostingList from_bytes(IdSpace space, std::span<const uint8_t> bytes);

 private:
  using Buckets = codecs::Buckets64;
  explicit PostingList(Roaring bitmap) : rep_(std::move(bitmap)) {}
  explicit PostingList(Buckets buckets) : rep_(std::move(buckets)) {}

  PostingListStatus check_same_variant(const char* op,
                                       const PostingList& other) const;

  friend class PostingListUnion;

  std::variant<Roaring, Buckets> rep_;  // index == IdSpace
};

// The union of many lists, built faster than union_assign one list at a
// time: each add() merges into containers kept as bitsets without
// maintaining their counts, and take() repairs the counts (turning sparse
// containers back into arrays) once. For a few thousand small lists, where
// growing an array container one union at a time costs a copy per union.
// A list that is one run of at least 8 consecutive ints (entities written
// in order share a key) is not merged bit by bit: runs that touch are joined and
// added as ranges at take(). The result equals uniting the same lists with
// union_assign in any order.
class PostingListUnion {
 public:
  explicit PostingListUnion(IdSpace space) : list_(space) {}

  // Unites `list` into the result. A list of the other id space is refused
  // with VariantMismatch ("union_assign") and nothing changes.
  PostingListStatus add(const PostingList& list);
  // Unites each of `lists` as add() does (the first refused list ends the
  // call), first loading their bitmaps into cache side by side: the lists of
  // a range's keys lie apart in memory, and one at a time each waits on its
  // loads. REQUIRES: no null pointers.
  PostingListStatus add_all(std::span<const PostingList* const> lists);
  // The result; the accumulator is left empty.
  PostingList take();

 private:
  PostingList list_;  // counts not maintained until take()
  // Closed runs still to add, each joined with the runs after it that
  // touched it.
  std::vector<std::pair<uint64_t, uint64_t>> runs_;
};

// Input iterator over the ints of a list; skips empty inner bitmaps. The list
// must outlive the iterator and stay unchanged while it is used.
class PostingList::Iterator {
 public:
  using value_type = uint64_t;
  using difference_type = std::ptrdiff_t;

  Iterator() = default;
  uint64_t operator*() const { return high_ | inner_.current_value; }
  Iterator& operator++();
  void operator++(int) { ++*this; }
  bool operator==(std::default_sentinel_t) const { return done_; }
  // Reads up to out.size() ints from the current one on, ascending, and
  // moves past them; returns how many were read (0 only at the end). The
  // bulk form of * and ++.
  size_t read_many(std::span<uint64_t> out);

 private:
  friend class PostingList;
  void settle();  // moves to the next non-empty inner bitmap when exhausted
  void leave_spent_bitmap();  // after a read: the next bitmap, or done

  roaring_uint32_iterator_t inner_{};
  uint64_t high_ = 0;
  const Buckets* buckets_ = nullptr;  // null for U32
  Buckets::const_iterator bucket_;
  bool done_ = true;
};

}  // namespace tavrin::codecs
