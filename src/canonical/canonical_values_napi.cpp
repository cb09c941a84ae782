/*
 * Converts page options from JavaScript into the core's struct, and pages, counts and metadata
 * rows into JavaScript values. Rows go through a RecordArray, which is given a table of fields and
 * then the bare values one after another, so the tables and the code that writes the values must
 * agree in order and kind. Single objects are built by name with an ObjectWriter instead. Optional
 * values keep their absence on both routes and are never replaced by a zero or an empty string.
 */
#include "canonical/canonical_values_napi.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>

#include "boundary/record_array_napi.h"

namespace tavrin::canonical {
namespace {

using boundary::Expected;
using boundary::js_bool;
using boundary::js_f64;
using boundary::js_string;
using boundary::js_u32;

// An optional value, converted only when present.
template <class T, class Write>
std::optional<Expected<napi_value>> if_present(const std::optional<T>& value,
                                               Write write) {
  // The outer optional says whether there is a value at all, the inner Expected whether its
  // conversion worked, so a failed conversion is not mistaken for an absent value.
  if (!value) return std::nullopt;
  return write(*value);
}

using Field = boundary::RecordField;

// The fields of a row array, joined from parts.
template <size_t... N>
constexpr auto joined(const std::array<Field, N>&... parts) {
  // The length is the sum of the parts' lengths, and the fold copies each part at the running
  // offset `i`. For nouns the parts are 10, 2 and 5 long, so they start at 0, 10 and 12 and give
  // 17 fields.
  std::array<Field, (N + ...)> out{};
  size_t i = 0;
  ((std::copy(parts.begin(), parts.end(), out.begin() + i), i += N), ...);
  return out;
}

// These fields open the rows of both kinds, in the order in which add_row writes them. The third
// member is true on the fields for which add_row may write an absent value; here that is the
// vector alone.
constexpr std::array<Field, 10> kRowHead = {{
    {"id", Field::kText},
    {"shard", Field::kNumber},
    {"identityPresent", Field::kBool},
    {"vectorLegPresent", Field::kBool},
    {"vectorState", Field::kSymbol},
    {"dims", Field::kNumber},
    {"vector", Field::kNumberList, true},
    {"recordFormat", Field::kSymbol},
    {"visibility", Field::kSymbol},
    {"visibilityExplicit", Field::kBool},
}};
// The closing fields of both kinds. All five come from optionals in the row, so all five are
// marked as possibly absent.
constexpr std::array<Field, 5> kRowTail = {{
    {"createdAt", Field::kNumber, true},
    {"updatedAt", Field::kNumber, true},
    {"service", Field::kSymbol, true},
    {"rev", Field::kNumber, true},
    {"metadataJson", Field::kText, true},
}};
constexpr auto kNounFields =
    joined(kRowHead,
           std::array<Field, 2>{{{"nounType", Field::kSymbol, true},
                                 {"subtype", Field::kText, true}}},
           kRowTail);
// The six fields between head and tail make 21 in all. A field added here needs a write at the
// same place in add_row, or the values after it would land under the wrong names.
constexpr auto kVerbFields =
    joined(kRowHead,
           std::array<Field, 6>{{{"verb", Field::kSymbol, true},
                                 {"sourceId", Field::kText, true},
                                 {"targetId", Field::kText, true},
                                 {"endpointsPresent", Field::kBool},
                                 {"subtype", Field::kText, true},
                                 {"weight", Field::kNumber, true}}},
           kRowTail);

constexpr Field kMetadataRowFields[] = {
    {"id", Field::kText},
    {"found", Field::kBool},
    {"recordJson", Field::kText, true},
    {"recordFormat", Field::kSymbol},
};

// This helper and the two after it write exactly one entry whether or not there is a value.
// Skipping an absent one would shift the rest of the row by a field.
void put_text(boundary::RecordArray& a, const std::optional<std::string>& v) {
  if (v)
    a.text(*v);
  else
    a.absent();
}
void put_symbol(boundary::RecordArray& a, const std::optional<std::string>& v) {
  if (v)
    a.symbol(*v);
  else
    a.absent();
}
void put_number(boundary::RecordArray& a, const std::optional<double>& v) {
  if (v)
    a.number(*v);
  else
    a.absent();
}

// One row's values in the order of its kind's fields.
void add_row(boundary::RecordArray& a, EntityKind kind,
             const CanonicalRow& row) {
  a.text(row.id);
  a.number(row.shard);
  a.boolean(row.identity_present);
  a.boolean(row.vector_leg_present);
  a.symbol(vector_state_text(row.vector_state));
  // Written even when the row carries no vector, so the dimension count can be known while the
  // numbers themselves are absent.
  a.number(row.dims);
  if (row.vector)
    a.numbers(*row.vector);
  else
    a.absent();
  a.symbol(record_format_text(row.record_format));
  a.symbol(row.visibility);
  a.boolean(row.visibility_explicit);
  // The fields particular to a kind start here, after the ten shared ones. This branch must follow
  // the same kind that chose the field table in page_to_js.
  if (kind == EntityKind::kNoun) {
    put_symbol(a, row.noun_type);
  } else {
    put_symbol(a, row.verb);
    put_text(a, row.source_id);
    put_text(a, row.target_id);
    a.boolean(row.endpoints_present);
  }
  // Both kinds have a subtype, but a verb has its weight straight after it; hence the second test
  // of the kind before the shared tail.
  put_text(a, row.subtype);
  if (kind == EntityKind::kVerb) put_number(a, row.weight);
  put_number(a, row.created_at);
  put_number(a, row.updated_at);
  put_symbol(a, row.service);
  put_number(a, row.rev);
  put_text(a, row.metadata_json);
}

}  // namespace

boundary::BoundaryError to_boundary_error(const CanonicalReaderError& error) {
  return boundary::BoundaryError::generic(error.message());
}

Expected<EntityKind> read_record_kind(napi_env env, napi_value value) {
  auto kind = boundary::read_string(env, value);
  // A value that cannot be read as a string fails here with the reader's own error; a string with
  // the wrong text fails in parse_record_kind.
  if (!kind) return std::move(kind).error();
  return reader_expected(parse_record_kind(*kind));
}

Expected<CanonicalPageOptions> read_page_options(napi_env env,
                                                 napi_value value) {
  // No properties can be read from undefined or null: the first field's
  // read fails, named as every field failure is (and not with the host's
  // TypeError, which an attempted read would leave pending).
  const napi_valuetype kind = boundary::kind_of(env, value);
  if (kind == napi_undefined || kind == napi_null)
    return boundary::BoundaryError::from(
        napi_object_expected,
        "Failed to get property with field `readVectors` on "
        "CanonicalPageOptionsJs.readVectors");
  // The chained reads store straight into `o`, and finish(o) turns the chain into the function's
  // result.
  CanonicalPageOptions o;
  boundary::OptionReader r(env, value, "CanonicalPageOptionsJs");
  r.required("readVectors", &o.read_vectors, boundary::read_bool)
      .required("includeVectorData", &o.include_vector_data,
                boundary::read_bool)
      .required("readMetadata", &o.read_metadata, boundary::read_bool)
      .required("includeMetadataJson", &o.include_metadata_json,
                boundary::read_bool)
      .required("includeOrphans", &o.include_orphans, boundary::read_bool);
  return r.finish(o);
}

Expected<napi_value> page_to_js(napi_env env, EntityKind kind,
                                CanonicalPage page) {
  const bool noun = kind == EntityKind::kNoun;
  // The two tables differ in length and so in type; viewing both as spans lets one expression
  // choose between them.
  boundary::RecordArray records(env, noun ? "canonical.noun" : "canonical.verb",
                                noun ? std::span<const Field>(kNounFields)
                                     : std::span<const Field>(kVerbFields));
  // A first pass adds up the vector lengths so that the space is reserved once, before any row is
  // written. Two rows of 384 numbers and one without a vector give 768.
  size_t numbers = 0;
  for (const CanonicalRow& row : page.rows)
    if (row.vector) numbers += row.vector->size();
  records.reserve_list_numbers(numbers);
  for (const CanonicalRow& row : page.rows) add_row(records, kind, row);
  boundary::ObjectWriter w(env);
  w.set("records", records.finish())
      .set_if("nextCursor", if_present(page.next_cursor,
                                       [env](const std::string& s) {
                                         return js_string(env, s);
                                       }))
      .set("hasMore", js_bool(env, page.has_more))
      .set("shardsVisited", js_u32(env, page.shards_visited))
      .set("idDirsSeen", js_u32(env, page.id_dirs_seen))
      .set("orphansSkipped", js_u32(env, page.orphans_skipped))
      .set("legsRead", js_u32(env, page.legs_read));
  return w.finish();
}

Expected<napi_value> counts_to_js(napi_env env, const CanonicalCounts& c) {
  // Shared by the three optional totals below. A total missing from the ledger stays missing here,
  // which lets JavaScript tell it from a counted zero.
  auto number = [env](double x) { return js_f64(env, x); };
  boundary::ObjectWriter w(env);
  w.set("shape", js_string(env, counts_shape_text(c.shape)))
      .set("totalNounCount", js_f64(env, c.total_noun_count))
      .set("totalVerbCount", js_f64(env, c.total_verb_count))
      .set_if("totalNounCountAll", if_present(c.total_noun_count_all, number))
      .set_if("totalVerbCountAll", if_present(c.total_verb_count_all, number))
      .set_if("totalVectoredNounCount",
              if_present(c.total_vectored_noun_count, number))
      .set_if("allCountsSuspect",
              if_present(c.all_counts_suspect,
                         [env](bool b) { return js_bool(env, b); }))
      .set("entityCountsJson", js_string(env, c.entity_counts_json))
      .set("verbCountsJson", js_string(env, c.verb_counts_json))
      .set_if("lastUpdated",
              if_present(c.last_updated, [env](const std::string& s) {
                return js_string(env, s);
              }));
  return w.finish();
}

Expected<napi_value> metadata_rows_to_js(
    napi_env env, const std::vector<MetadataBatchRow>& rows) {
  // The writes in the loop follow kMetadataRowFields, four to a row. `found` and `recordJson` come
  // from the same optional, so the text is present exactly when `found` is true.
  boundary::RecordArray records(env, "canonical.metadata", kMetadataRowFields);
  for (const MetadataBatchRow& row : rows) {
    records.text(row.id);
    records.boolean(row.found());
    put_text(records, row.record_text);
    records.symbol(record_format_text(row.format));
  }
  return records.finish();
}

}  // namespace tavrin::canonical
