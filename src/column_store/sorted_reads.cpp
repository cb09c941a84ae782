/*
 * Answers reads over one field's columns: the top k entities by value, their JSON form, and which
 * candidates have the field at all. A read looks the field up in the store, gathers its segments,
 * tail rows and scan context, and hands them to a scan function. The bitmap overloads first work
 * out how many rows the scan is expected to test, wrap the bitmap as a CandidateSet with that
 * number, and call the CandidateSet overloads. A field the store does not know gives an empty
 * result, not an error.
 */
#include "column_store/sorted_reads.h"

#include <algorithm>
#include <cmath>

#include "codecs/json_number.h"
#include "codecs/json_writer.h"
#include "codecs/roaring_portable.h"

namespace tavrin::column_store {

Result<codecs::PortableView32> parse_candidate_bitmap(
    std::span<const uint8_t> bytes, std::string_view method) {
  auto view = codecs::view_validated_32(bytes);
  if (!view)
    return Status::invalid_argument(
        std::string(method) +
        ": candidate bitmap buffer is not a portable Roaring32 serialization");
  return std::move(view).value();
}

// Counts rows, not distinct entities: an entity with rows in two segments counts twice. This suits
// its use as the number of tests a full scan makes.
uint64_t rows_of(const FieldColumns& f) {
  uint64_t rows = 0;
  for (const ColumnSegment* s : f.segments()) rows += s->row_count();
  if (const NumericTail* t = f.numeric_tail()) rows += t->size();
  if (const FloatTail* t = f.float_tail()) rows += t->size();
  if (const StringTail* t = f.string_tail()) rows += t->size();
  return rows;
}

// The span borrows the entity list held by result, so it must not outlive result.
std::span<const uint64_t> top_k_entities(const SortedTopK& result) {
  return std::visit(
      [](const auto& r) { return std::span<const uint64_t>(r.entities); },
      result);
}

SortedTopK sorted_top_k(const ColumnStore& store, std::string_view name,
                        bool descending, uint64_t k,
                        const CandidateSet& candidates) {
  const FieldColumns* f = store.field(name);
  if (f == nullptr) return TopK<int64_t>();
  const ScanContext context = f->scan_context();
  // The kind read selects both the scan and the one tail passed to it; a missing tail becomes an
  // empty SortedTail.
  switch (f->read_kind()) {
    case ColumnValueKind::kString: {
      const StringTail* tail = f->string_tail();
      return scan_top_k_string(
          f->segments(), tail ? tail->sorted() : SortedTail<std::string_view>(),
          context, candidates, descending, k);
    }
    case ColumnValueKind::kFloat: {
      const FloatTail* tail = f->float_tail();
      return scan_top_k_float(f->segments(),
                              tail ? tail->sorted() : SortedTail<double>(),
                              context, candidates, descending, k);
    }
    case ColumnValueKind::kNumeric:
      break;
  }
  const NumericTail* tail = f->numeric_tail();
  return scan_top_k_numeric(f->segments(),
                            tail ? tail->sorted() : SortedTail<int64_t>(),
                            context, candidates, descending, k);
}

SortedTopK sorted_top_k(const ColumnStore& store, std::string_view name,
                        bool descending, uint64_t k,
                        const codecs::PortableView32& candidates) {
  const FieldColumns* f = store.field(name);
  if (f == nullptr || k == 0) return TopK<int64_t>();
  // An ordered read tests about k / density rows before it has k entities.
  const uint64_t rows = rows_of(*f);
  // At least 1, so that an empty bitmap does not cause a division by zero.
  const uint64_t members = std::max<uint64_t>(candidates.cardinality(), 1);
  // Working in long double keeps k * rows from wrapping in 64 bits. With k = 10, 1,000,000 rows
  // and 50,000 members, probes is 200.
  const long double probes = static_cast<long double>(k) * rows / members;
  // Capped before the cast, since converting a floating value too large for uint64_t is undefined.
  // With a single member the same example gives 10,000,000 probes, cut to 1,000,000.
  const uint64_t expected =
      probes >= rows ? rows : static_cast<uint64_t>(probes);
  return sorted_top_k(store, name, descending, k,
                      CandidateSet::of_bitmap(candidates, expected));
}

namespace {

void append_value(std::string* out, int64_t v) {
  codecs::append_json_integer(out, v);
}
// JSON has no NaN or infinity, so both are written as null.
void append_value(std::string* out, double v) {
  if (std::isfinite(v))
    out->append(codecs::json_double_text(v));
  else
    out->append("null");
}
void append_value(std::string* out, std::string_view v) {
  codecs::append_json_string(out, v);
}

}  // namespace

// Writes entity and value pairs in result order, such as [[7,1.5],[3,null]], and [] for an empty
// result.
std::string top_k_json(const SortedTopK& result) {
  return std::visit(
      [](const auto& r) {
        std::string out = "[";
        for (size_t i = 0; i < r.entities.size(); ++i) {
          if (i > 0) out.push_back(',');
          out.push_back('[');
          codecs::append_json_integer(&out, r.entities[i]);
          out.push_back(',');
          append_value(&out, r.values[i]);
          out.push_back(']');
        }
        out.push_back(']');
        return out;
      },
      result);
}

codecs::PostingList field_presence(const ColumnStore& store,
                                std::string_view name,
                                const codecs::PortableView32& bitmap) {
  const FieldColumns* f = store.field(name);
  if (f == nullptr) return codecs::PostingList(IdSpace::kU64);
  // Every row is tested.
  return field_presence(store, name,
                        CandidateSet::of_bitmap(bitmap, rows_of(*f)));
}

codecs::PostingList field_presence(const ColumnStore& store,
                                std::string_view name,
                                const CandidateSet& candidates) {
  const FieldColumns* f = store.field(name);
  if (f == nullptr) return codecs::PostingList(IdSpace::kU64);
  // Presence needs no values, so only the entity ids of the tail rows are copied. The lambda is
  // generic because the three tails have different row types.
  std::vector<uint64_t> tail_entities;
  auto take = [&](const auto& rows) {
    tail_entities.reserve(rows.size());
    for (const auto& row : rows) tail_entities.push_back(row.entity);
  };
  if (const StringTail* t = f->string_tail())
    take(t->rows());
  else if (const FloatTail* t = f->float_tail())
    take(t->rows());
  else if (const NumericTail* t = f->numeric_tail())
    take(t->rows());
  return scan_presence(f->segments(), tail_entities, f->scan_context(),
                       candidates);
}

}  // namespace tavrin::column_store
