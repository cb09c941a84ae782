// Module functions that write and inspect "XDIC" segments outside a store:
// paritySegmentIsU64Ids, parityReadSegmentEntityIdsBig and the three
// parityWriteU64*Segment writers. Convert and delegate.
#include <string>
#include <string_view>
#include <vector>

#include "boundary/registry_napi.h"
#include "column_store/segment/xdic_format.h"

namespace tavrin::column_store {
namespace {

using boundary::Arg;
using boundary::BoundaryError;
using boundary::BufferView;
using boundary::Expected;

// Entity ids one by one with the function's name: negative is refused, a
// BigInt wider than 64 bits gives its low 64 bits.
template <const std::string_view& Function>
Expected<uint64_t> read_id(napi_env env, napi_value value) {
  auto big = boundary::read_bigint_word(env, value);
  if (!big) return std::move(big).error();
  if (big->negative)
    return BoundaryError::generic(std::string(Function) +
                                  ": BigInt must be non-negative");
  return big->low;
}
template <const std::string_view& Function>
Expected<std::vector<uint64_t>> read_ids(napi_env env, napi_value value) {
  return boundary::read_array(env, value, read_id<Function>);
}
template <const std::string_view& Function>
using Ids = Arg<read_ids<Function>>;

constexpr std::string_view kFloat = "parityWriteU64FloatSegment";
constexpr std::string_view kString = "parityWriteU64StringSegment";
constexpr std::string_view kNumeric = "parityWriteU64NumericSegment";

// The segment parsed from a copy of the bytes (the Buffer is not kept).
Result<std::unique_ptr<ColumnSegment>> parse_copy(BufferView bytes) {
  return ColumnSegment::parse(
      SegmentBytes(LargeBytes(bytes.data, bytes.data + bytes.size)));
}

Result<bool> is_u64_ids(BufferView bytes) {
  auto segment = parse_copy(bytes);
  if (!segment) return segment.error();
  return (*segment)->ids_are_u64();
}

Result<std::vector<uint64_t>> entity_ids(BufferView bytes) {
  auto segment = parse_copy(bytes);
  if (!segment) return segment.error();
  std::vector<uint64_t> ids((*segment)->row_count());
  for (uint64_t row = 0; row < ids.size(); ++row)
    ids[row] = (*segment)->entity_id(row);
  return ids;
}

const boundary::FunctionRegistration kFunctions[] = {
    boundary::register_function<is_u64_ids>("paritySegmentIsU64Ids"),
    boundary::register_function<entity_ids>("parityReadSegmentEntityIdsBig"),
    boundary::register_function<[](std::string_view field,
                                   std::vector<double> values,
                                   Ids<kFloat> ids) {
      return write_u64_float_segment(field, values, *ids, 0);
    }>("parityWriteU64FloatSegment"),
    boundary::register_function<[](std::string_view field,
                                   std::vector<std::string> values,
                                   Ids<kString> ids) {
      return write_u64_string_segment(field, values, *ids, 0);
    }>("parityWriteU64StringSegment"),
    boundary::register_function<[](std::string_view field,
                                   std::vector<int64_t> values,
                                   Ids<kNumeric> ids) {
      return write_u64_numeric_segment(field, values, *ids, 0);
    }>("parityWriteU64NumericSegment"),
};

}  // namespace
}  // namespace tavrin::column_store
