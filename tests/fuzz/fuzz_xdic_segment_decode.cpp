// "XDIC" column segments: any bytes either parse or are refused with a
// message; a parsed segment's rows all read within its bytes, a segment of
// a written kind written again from its rows parses to the same rows, and
// every read of a store holding it stays within bounds.
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "column_store/distinct_values.h"
#include "column_store/scalars_for_ids.h"
#include "column_store/segment/xdic_format.h"
#include "column_store/sorted_reads.h"
#include "column_store/value_reads.h"
#include "fuzz_check.h"

namespace {

using namespace tavrin::column_store;

// The rows written again by the writer of the segment's kind must parse to
// the same rows.
void check_rewrite(const ColumnSegment& s) {
  const uint64_t n = s.row_count();
  std::vector<uint64_t> ids(n);
  for (uint64_t r = 0; r < n; ++r) ids[r] = s.entity_id(r);
  auto rewrite = [&]() -> tavrin::Result<tavrin::LargeBytes> {
    if (s.value_type() == 0 || s.value_type() == 3) {
      std::vector<int64_t> v(n);
      for (uint64_t r = 0; r < n; ++r) v[r] = s.numeric_at(r);
      return write_u64_numeric_segment(s.field_name(), v, ids, 0);
    }
    if (s.value_type() == 1) {
      std::vector<double> v(n);
      for (uint64_t r = 0; r < n; ++r) v[r] = s.float_at(r);
      return write_u64_float_segment(s.field_name(), v, ids, 0);
    }
    std::vector<std::string> v(n);
    for (uint64_t r = 0; r < n; ++r) v[r] = std::string(s.string_at(r));
    return write_u64_string_segment(s.field_name(), v, ids, 0);
  };
  auto bytes = rewrite();
  FUZZ_CHECK(bytes.is_ok());
  auto again = ColumnSegment::parse(SegmentBytes(std::move(bytes).value()));
  FUZZ_CHECK(again.is_ok());
  FUZZ_CHECK((*again)->row_count() == n);
  for (uint64_t r = 0; r < n; ++r) {
    FUZZ_CHECK((*again)->entity_id(r) == ids[r]);
    FUZZ_CHECK((*again)->numeric_at(r) == s.numeric_at(r) ||
               s.value_type() == 2);
    FUZZ_CHECK((*again)->string_at(r) == s.string_at(r));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::LargeBytes bytes(data, data + size);
  auto parsed = ColumnSegment::parse(SegmentBytes(bytes));
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().message().empty());
    return 0;
  }
  const ColumnSegment& s = **parsed;
  FUZZ_CHECK(s.field_name().size() <= kSegmentNameBytes);
  FUZZ_CHECK(s.ids_start() <= size);
  check_rewrite(s);

  // The same bytes in a store under every read kind.
  ColumnStore store;
  for (const char* field : {"n", "x", "s"})
    FUZZ_CHECK(store.load_segment_from_buffer(field, "1", bytes).is_ok());
  store.append_numeric("n", 1, 5);
  store.append_float("x", 2, 0.5);
  store.append_string("s", 3, "m");
  store.delete_entity("x", s.row_count() > 0 ? s.entity_id(0) : 0);
  Roaring some;
  some.addRange(0, 64);
  if (s.row_count() > 0 && s.entity_id(0) <= UINT32_MAX)
    some.add(static_cast<uint32_t>(s.entity_id(0)));
  std::vector<uint8_t> some_bytes(some.getSizeInBytes(true));
  some.write(reinterpret_cast<char*>(some_bytes.data()), true);
  const auto candidates = parse_candidate_bitmap(some_bytes, "fuzz");
  FUZZ_CHECK(candidates.is_ok());
  for (const char* field : {"n", "x", "s"}) {
    for (bool desc : {false, true}) {
      const SortedTopK r = sorted_top_k(store, field, desc, 7, CandidateSet());
      FUZZ_CHECK(top_k_entities(r).size() <= 7);
      top_k_json(r);
    }
    distinct_values(store, field);
    field_presence(store, field, *candidates);
  }
  filter_numeric(store, "n", 5);
  range_numeric(store, "n", -3, 100);
  filter_float(store, "x", 0.5);
  range_float(store, "x", -1, INFINITY);
  filter_string(store, "s", "");
  range_string(store, "s", "", "zz");
  const std::vector<std::string> fields = {"n", "x", "s"};
  const std::vector<uint64_t> ids = {1, 2, 3, s.row_count() > 0 ? s.entity_id(0) : 0};
  scalars_for_ids(store, fields, ids);
  return 0;
}
