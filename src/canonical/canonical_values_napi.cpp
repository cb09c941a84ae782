#include "canonical/canonical_values_napi.h"

#include <optional>
#include <string>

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
  if (!value) return std::nullopt;
  return write(*value);
}

Expected<napi_value> row_to_js(napi_env env, EntityKind kind,
                               const CanonicalRow& row,
                               boundary::NumberArrays& vectors,
                               std::optional<size_t> vector) {
  auto text = [env](const std::string& s) { return js_string(env, s); };
  auto number = [env](double x) { return js_f64(env, x); };
  boundary::ObjectWriter w(env);
  w.set("id", js_string(env, row.id))
      .set("shard", js_u32(env, row.shard))
      .set("identityPresent", js_bool(env, row.identity_present))
      .set("vectorLegPresent", js_bool(env, row.vector_leg_present))
      .set("vectorState", js_string(env, vector_state_text(row.vector_state)))
      .set("dims", js_u32(env, row.dims))
      .set_if("vector",
              if_present(vector, [&](size_t i) { return vectors.make(i); }))
      .set("recordFormat",
           js_string(env, record_format_text(row.record_format)))
      .set("visibility", js_string(env, row.visibility))
      .set("visibilityExplicit", js_bool(env, row.visibility_explicit));
  if (kind == EntityKind::kNoun) {
    w.set_if("nounType", if_present(row.noun_type, text));
  } else {
    w.set_if("verb", if_present(row.verb, text))
        .set_if("sourceId", if_present(row.source_id, text))
        .set_if("targetId", if_present(row.target_id, text))
        .set("endpointsPresent", js_bool(env, row.endpoints_present));
  }
  w.set_if("subtype", if_present(row.subtype, text));
  if (kind == EntityKind::kVerb)
    w.set_if("weight", if_present(row.weight, number));
  w.set_if("createdAt", if_present(row.created_at, number))
      .set_if("updatedAt", if_present(row.updated_at, number))
      .set_if("service", if_present(row.service, text))
      .set_if("rev", if_present(row.rev, number))
      .set_if("metadataJson", if_present(row.metadata_json, text));
  return w.finish();
}

}  // namespace

boundary::BoundaryError to_boundary_error(const CanonicalReaderError& error) {
  return boundary::BoundaryError::generic(error.text());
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
  // Every vector of the page goes to JavaScript in one bulk copy.
  boundary::NumberArrays vectors(env);
  std::vector<std::optional<size_t>> vector_index(page.rows.size());
  for (size_t i = 0; i < page.rows.size(); ++i)
    if (page.rows[i].vector)
      vector_index[i] = vectors.add(*page.rows[i].vector);
  auto records = boundary::js_array(env, page.rows.size(), [&](size_t i) {
    return row_to_js(env, kind, page.rows[i], vectors, vector_index[i]);
  });
  boundary::ObjectWriter w(env);
  w.set("records", std::move(records))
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
  return boundary::js_array(env, rows.size(), [&](size_t i) {
    const MetadataBatchRow& row = rows[i];
    boundary::ObjectWriter w(env);
    w.set("id", js_string(env, row.id))
        .set("found", js_bool(env, row.found()))
        .set_if("recordJson", if_present(row.record_text,
                                         [env](const std::string& s) {
                                           return js_string(env, s);
                                         }))
        .set("recordFormat", js_string(env, record_format_text(row.format)));
    return w.finish();
  });
}

}  // namespace tavrin::canonical
