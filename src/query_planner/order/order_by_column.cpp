#include "query_planner/order/order_by_column.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "codecs/roaring_portable.h"
#include "column_store/sorted_reads.h"
#include "durable/uuid_text.h"
#include "id_mapping/mapper/binary_id_mapper.h"

namespace tavrin::query_planner {
namespace {

using column_store::CandidateSet;
using column_store::TopK;
using durable::UuidBytes;
using Mapper = id_mapping::BinaryIdMapper;

// UUID texts are the bytes in lowercase hexadecimal at fixed places, so
// their byte order is the order of the bytes.
bool uuid_less(const UuidBytes& a, const UuidBytes& b) {
  return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

// Value order: signed integers, IEEE 754 totalOrder among finite floats
// (-0 before +0), texts by unsigned bytes.
int compare_values(int64_t a, int64_t b) { return (a > b) - (a < b); }
int compare_values(double a, double b) {
  if (a < b) return -1;
  if (a > b) return 1;
  return static_cast<int>(std::signbit(b)) - static_cast<int>(std::signbit(a));
}
int compare_values(std::string_view a, std::string_view b) {
  const int c = a.compare(b);  // char_traits<char> compares as unsigned
  return (c > 0) - (c < 0);
}

bool has_order_value(int64_t) { return true; }
bool has_order_value(std::string_view) { return true; }
bool has_order_value(double v) { return std::isfinite(v); }

template <class V>
struct OrderRow {
  UuidBytes uuid;
  V value;
};

// The valued rows of a kernel result in plan order, as entity ints.
template <class V>
void append_valued(const Mapper& mapper, const TopK<V>& top, bool descending,
                   std::vector<uint64_t>* out) {
  std::vector<OrderRow<V>> rows;
  rows.reserve(top.entities.size());
  for (size_t i = 0; i < top.entities.size(); ++i) {
    if (auto uuid = mapper.get_uuid(top.entities[i]))
      rows.push_back(OrderRow<V>{*uuid, top.values[i]});
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [descending](const OrderRow<V>& a, const OrderRow<V>& b) {
                     const bool va = has_order_value(a.value);
                     const bool vb = has_order_value(b.value);
                     if (va != vb) return va;
                     if (va) {
                       const int c = compare_values(a.value, b.value);
                       if (c != 0) return descending ? c > 0 : c < 0;
                     }
                     return uuid_less(a.uuid, b.uuid);
                   });
  for (const OrderRow<V>& row : rows) {
    // The UUID maps back to the int it serves now; a failed lookup, or
    // none, leaves the row out.
    auto found = mapper.get_int(row.uuid);
    if (found && *found) out->push_back(**found);
  }
}

// The candidates without a live row, by ascending UUID, until `out` holds
// k ints.
void append_unvalued(const Mapper& mapper, const codecs::PostingList& candidates,
                     const codecs::PostingList& present, uint64_t k,
                     std::vector<uint64_t>* out) {
  std::vector<std::pair<UuidBytes, uint64_t>> kept;
  for (uint64_t entity : candidates) {
    if (present.contains(entity)) continue;
    if (auto uuid = mapper.get_uuid(entity)) kept.emplace_back(*uuid, entity);
  }
  // The walk is ascending by int, so ordering by (UUID, int) is the stable
  // order by UUID; only the first `need` pairs are put in order.
  auto less = [](const auto& a, const auto& b) {
    const int c = std::memcmp(a.first.data(), b.first.data(), a.first.size());
    return c != 0 ? c < 0 : a.second < b.second;
  };
  const uint64_t need = k - out->size();
  auto end = kept.end();
  if (need < kept.size()) {
    end = kept.begin() + static_cast<ptrdiff_t>(need);
    std::nth_element(kept.begin(), end, kept.end(), less);
  }
  std::sort(kept.begin(), end, less);
  for (auto it = kept.begin(); it != end; ++it) out->push_back(it->second);
}

std::string unserved(std::string_view field) {
  const std::string f(field);
  return "orderBy '" + f +
         "' is not column-store-served on this korvel — ordering it would "
         "read one value per candidate row from canonical storage. Order by "
         "an index-served field, or rebuild the metadata index so '" +
         f + "' is column-indexed";
}

}  // namespace

Result<std::vector<uint64_t>> order_by_column(
    const metadata_index::MetadataIndex& index,
    const column_store::ColumnStore& store, const codecs::PostingList& candidates,
    std::string_view field, bool descending, uint64_t k) {
  if (!store.has_field(field)) return Status::invalid_argument(unserved(field));
  std::vector<uint64_t> out;
  const std::shared_ptr<Mapper> mapper = index.id_mapper().mapper();
  // Without a mapper no candidate has a UUID.
  if (!mapper) return out;

  // The kernels test every row against the candidates: a U32 list is
  // tested through its bitmap's portable view, which makes a flat bitset
  // when that pays; a U64 list is tested in place.
  std::vector<uint8_t> bitmap_bytes;
  std::optional<codecs::PortableView32> bitmap;
  if (candidates.id_space() == IdSpace::kU32) {
    bitmap_bytes = candidates.to_bytes();
    auto view = codecs::view_validated_32(bitmap_bytes);
    if (view) bitmap = std::move(view).value();
  }
  const CandidateSet in_candidates =
      bitmap ? CandidateSet::of_bitmap(
                   *bitmap, column_store::rows_of(*store.field(field)))
             : CandidateSet(candidates);
  const codecs::PostingList present =
      column_store::field_presence(store, field, in_candidates);
  const uint64_t n = std::min(present.len(), k);
  // Room for what the candidates can fill, never k itself.
  out.reserve(static_cast<size_t>(std::min(k, candidates.len())));
  if (n > 0) {
    const column_store::SortedTopK top =
        column_store::sorted_top_k(store, field, descending, n, in_candidates);
    std::visit([&](const auto& t) { append_valued(*mapper, t, descending, &out); },
               top);
  }
  if (out.size() < k) append_unvalued(*mapper, candidates, present, k, &out);
  return out;
}

}  // namespace tavrin::query_planner
