// JavaScript classes NativeRoaringBitmap32 (values as numbers) and
// NativeRoaringBitmap64 (values as BigInts): convert and delegate to
// RoaringBitmap32 and RoaringBitmap64. The members the two share are
// declared once, over the class's value type.
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "boundary/binder_napi.h"
#include "boundary/bulk_arrays_napi.h"
#include "boundary/registry_napi.h"
#include "embedding/roaring/roaring_bitmap32.h"
#include "embedding/roaring/roaring_bitmap64.h"

TAVRIN_DECLARE_CLASS(tavrin::embedding::RoaringBitmap32,
                     "NativeRoaringBitmap32", "NativeRoaringBitmap32");
TAVRIN_DECLARE_CLASS(tavrin::embedding::RoaringBitmap64,
                     "NativeRoaringBitmap64", "NativeRoaringBitmap64");

namespace tavrin::embedding {
namespace {

using boundary::Arg;
using boundary::Expected;
using Bytes = std::span<const uint8_t>;

// Shared by the single-value reader, the constructor and addMany, so that each refuses a negative
// value with the same words.
constexpr const char* kNegative =
    "NativeRoaringBitmap64: BigInt value must be non-negative";

// A 64-bit value: a BigInt, not negative, taken modulo 2^64.
Expected<uint64_t> read_value64(napi_env env, napi_value v) {
  return boundary::U64Lenient{kNegative}(env, v);
}
using Value64 = Arg<read_value64>;
using Values32 = Arg<boundary::read_u32_bulk>;
using Values64 = Arg<boundary::read_bigint_u64_bulk>;

// The values of a BigInt array up to the first negative one, which is
// refused after them.
std::span<const uint64_t> usable(const boundary::BigIntBulk& bulk) {
  // A first_negative below zero means that none was found, and otherwise it is an index, which is
  // also the count of values ahead of it. For [5n, 7n, -1n, 9n] it is 2, so the span holds 5 and
  // 7.
  return bulk.first_negative < 0
             ? bulk.words.values
             : bulk.words.values.first(static_cast<size_t>(bulk.first_negative));
}

// The value type of a class's arguments and how it reads.
template <class Bitmap>
struct Values;
template <>
struct Values<RoaringBitmap32> {
  using Arg = uint32_t;
  // A 32-bit value arrives as a plain number and passes through, so that shared_members can call
  // of() without knowing which class it serves.
  static uint32_t of(uint32_t v) { return v; }
};
template <>
struct Values<RoaringBitmap64> {
  using Arg = Value64;
  // The argument is a wrapper around the converted BigInt, and the dereference takes the integer
  // out of it.
  static uint64_t of(const Value64& v) { return *v; }
};

template <class Bitmap>
std::unique_ptr<Bitmap> owned(Bitmap made) {
  // The set operations return by value, while the factories hand over a heap object with a single
  // owner. Moving avoids a second copy of the containers.
  return std::make_unique<Bitmap>(std::move(made));
}

// The 17 members both classes have besides the constructor; `Count` writes
// size and serializationSizeInBytes.
template <class Bitmap, auto Count>
boundary::ClassSpec shared_members(boundary::ClassSpec spec) {
  using V = typename Values<Bitmap>::Arg;
  using B = const Bitmap&;
  return spec
      .template method<[](Bitmap& s, V v) { s.add(Values<Bitmap>::of(v)); }>(
          "add")
      .template method<[](Bitmap& s, V v) {
        return s.try_add(Values<Bitmap>::of(v));
      }>("tryAdd")
      .template method<[](Bitmap& s, V v) {
        // The lambda returns nothing, so unlike a JavaScript Set's delete this one does not tell
        // whether the value was present.
        s.remove(Values<Bitmap>::of(v));
      }>("delete")
      .template method<[](Bitmap& s, V v) {
        return s.contains(Values<Bitmap>::of(v));
      }>("has")
      .template getter<[](B s) { return s.size(); }, Count>("size")
      .template getter<[](B s) { return s.is_empty(); }>("isEmpty")
      .template method<[](B s) { return s.minimum(); }>("minimum")
      .template method<[](B s) { return s.maximum(); }>("maximum")
      .template method<[](B s) { return s.to_vector(); }>("toArray")
      .template method<[](B s) { return s.serialize(); },
                       boundary::kResultBuffer>("serialize")
      .template method<[](B s) { return uint64_t{s.serialized_size()}; },
                       Count>("serializationSizeInBytes")
      .template static_method<[](Bytes bytes) {
        // For the 64-bit class, bytes that are no valid portable form give an empty set here and
        // not an error, so a caller cannot tell them from a stored empty set.
        return owned(Bitmap::deserialize(bytes));
      }>("deserialize")
      .template static_method<[](B a, B b) {
        return owned(Bitmap::union_of(a, b));
      }>("or")
      .template static_method<[](B a, B b) {
        return owned(Bitmap::intersection_of(a, b));
      }>("and")
      .template static_method<[](B a, B b) {
        return owned(Bitmap::symmetric_difference_of(a, b));
      }>("xor")
      .template static_method<[](B a, B b) {
        // The order of operands matters here, unlike in the three operations above: {1, 2, 3}
        // andNot {2} is {1, 3}, while the reverse is empty.
        return owned(Bitmap::difference_of(a, b));
      }>("andNot")
      .template static_method<[](const std::vector<Bitmap*>& all) {
        // Copies the pointers, not the bitmaps. The operands are borrowed for the length of the
        // call and the union is a new object.
        std::vector<const Bitmap*> operands(all.begin(), all.end());
        return owned(Bitmap::union_of_many(operands));
      }>("orMany");
}

// Counts go out as JavaScript numbers here: a set of 32-bit values has at most 2^32 members, which
// a double holds exactly. The 64-bit class below uses BigInts, as its count can pass 2^53.
const boundary::ClassRegistration kRoaring32Class{
    shared_members<RoaringBitmap32, boundary::js_number_from_u64>(
        boundary::ClassSpec::of<RoaringBitmap32>()
            .constructor<[](std::optional<Values32> values) {
              // A missing argument gives an empty set. Otherwise the whole array is passed on in
              // one call.
              return owned(values ? RoaringBitmap32::of((*values)->values)
                                  : RoaringBitmap32());
            }>())};

const boundary::ClassRegistration kRoaring64Class{
    shared_members<RoaringBitmap64, boundary::js_bigint_u64>(
        boundary::ClassSpec::of<RoaringBitmap64>()
            .constructor<[](std::optional<Values64> values)
                             -> Result<std::unique_ptr<RoaringBitmap64>> {
              auto set = std::make_unique<RoaringBitmap64>();
              if (!values) return set;
              // Tested before anything is added, so a negative value anywhere in the array means
              // that no object is made. addMany differs: it keeps what came before the negative
              // value.
              if ((*values)->first_negative >= 0)
                return Status::invalid_argument(kNegative);
              for (uint64_t v : (*values)->words.values) set->add(v);
              return set;
            }>())
        .method<[](RoaringBitmap64& s, Values64 values) -> Status {
          // The values before a negative one stay added.
          for (uint64_t v : usable(*values)) s.add(v);
          // Comes after the loop on purpose: [1n, -2n, 3n] leaves 1 in the set, returns the error
          // and does not reach 3.
          if (values->first_negative >= 0)
            return Status::invalid_argument(kNegative);
          return Status::ok();
        }>("addMany")
        .method<&RoaringBitmap64::clear>("clear")};

}  // namespace
}  // namespace tavrin::embedding
