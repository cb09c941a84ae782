// The sorted top-k reads and the presence read of one field: the store's
// side of the scan kernels (choosing the field's kind, gathering its
// segments, sorted tail and liveness inputs), and the candidate bitmap
// buffer the filtered reads take.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "column_store/column_store.h"
#include "column_store/scan_kernels.h"

namespace tavrin::column_store {

// The candidate bitmap buffer: a portable 32-bit roaring bitmap (bytes after
// it are ignored) whose ints are entity ints below 2^32, read in place (the
// bytes must outlive the view). Bytes that do not pass the shared validator
// fail with "{method}: candidate bitmap buffer is not a portable Roaring32
// serialization".
Result<codecs::PortableView32> parse_candidate_bitmap(
    std::span<const uint8_t> bytes, std::string_view method);

// Exactly "desc" reads descending; any other text ascending.
inline bool is_descending(std::string_view order) { return order == "desc"; }

// The kernel result of the field's read kind.
using SortedTopK =
    std::variant<TopK<int64_t>, TopK<double>, TopK<std::string_view>>;

// The rows a read of `f` may go through: its segments' and tails' rows.
uint64_t rows_of(const FieldColumns& f);

// The entity ints of a result, in read order.
std::span<const uint64_t> top_k_entities(const SortedTopK& result);

// The first k distinct live entities of the field in value order, over its
// segments and its tail of the field's read kind, restricted to
// `candidates`. An unknown field gives an empty result.
SortedTopK sorted_top_k(const ColumnStore& store, std::string_view field,
                        bool descending, uint64_t k,
                        const CandidateSet& candidates);
// The same restricted to the members of a candidate bitmap, tested in the
// form that suits the expected number of tests.
SortedTopK sorted_top_k(const ColumnStore& store, std::string_view field,
                        bool descending, uint64_t k,
                        const codecs::PortableView32& candidates);

// The pairs as compact JSON: [[entity,value],...]; numbers as JSON integers,
// floats in their shortest round-trip form (null when not finite), texts as
// JSON strings.
std::string top_k_json(const SortedTopK& result);

// The candidates with a live row of the field (in a segment, or in the first
// of its string, float and numeric tails that exists).
codecs::PostingList field_presence(const ColumnStore& store,
                                std::string_view field,
                                const codecs::PortableView32& candidates);
// The same restricted to `candidates`.
codecs::PostingList field_presence(const ColumnStore& store,
                                std::string_view field,
                                const CandidateSet& candidates);

}  // namespace tavrin::column_store
