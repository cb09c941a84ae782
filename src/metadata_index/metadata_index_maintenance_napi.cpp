// NativeMetadataIndex members of the shadow generation, canonical pages,
// the replayed tail, probes and repairs, type statistics and the
// posted-verb tally. Converts and delegates to MetadataIndex.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "boundary/registry_napi.h"
#include "metadata_index/lsm/lsm_engine_napi.h"
#include "metadata_index/metadata_index.h"
#include "metadata_index/metadata_index_napi.h"

namespace tavrin::metadata_index::binding {
namespace {

using boundary::Call;
using boundary::Expected;
using Index = MetadataIndex;

// Converter handed to call.finish for results that carry one text. The rvalue reference accepts a
// string the caller gives up, but the named parameter is an lvalue, so js_string is not invited to
// move from it.
Expected<napi_value> js_text(napi_env env, std::string&& text) {
  return boundary::js_string(env, text);
}

// The list counterpart of js_text: each text in the vector becomes one element of a JavaScript
// array.
Expected<napi_value> js_texts(napi_env env, std::vector<std::string>&& texts) {
  return boundary::js_string_array(env, texts);
}

// Reader with the same signature as boundary::read_string, so call.arg can use it for arguments
// that are arrays of strings. It captures nothing and applies read_string element by element.
auto read_strings = [](napi_env e, napi_value v) {
  return boundary::read_array(e, v, boundary::read_string);
};

}  // namespace

// ---- Shadow generation

napi_value begin_shadow_generation(napi_env env, napi_callback_info info) {
  // The number given to Call matches the arguments read below, here one. Change both together when
  // a parameter is added or removed.
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  auto* engine = call.recover<lsm::LsmEngineHandle>(0);
  // One check covers the receiver and the arguments read before it. It has to come before index or
  // engine is dereferenced, since either may be unusable after a failed read. The other functions
  // here that build a Call keep the same order.
  if (call.failed()) return call.throw_error();
  return call.finish_status(index->begin_shadow_generation(engine->engine));
}

// Takes no argument, so only the receiver can fail before the call. The swap's own outcome goes to
// finish together with js_text, which converts the text it yields.
napi_value swap_shadow_generation(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Index* index = call.receiver<Index>();
  if (call.failed()) return call.throw_error();
  return call.finish(index->swap_shadow_generation(), js_text);
}

// The plain helper serves members that need nothing but the index: the lambda receives it by
// reference and does the conversion itself. The boolean returned is the one
// abort_shadow_generation reports.
napi_value abort_shadow_generation(napi_env env, napi_callback_info info) {
  return plain(env, info, [](napi_env e, Index& index) {
    return boundary::js_bool(e, index.abort_shadow_generation());
  });
}

napi_value has_shadow_generation(napi_env env, napi_callback_info info) {
  return plain(env, info, [](napi_env e, Index& index) {
    return boundary::js_bool(e, index.has_shadow());
  });
}

// The result is optional, so a caller can tell the absence of a failure text from a text that is
// present but empty.
napi_value shadow_failure(napi_env env, napi_callback_info info) {
  return plain(env, info, [](napi_env e, Index& index) {
    return boundary::js_optional_string(e, index.shadow_failure());
  });
}

napi_value shadow_stats(napi_env env, napi_callback_info info) {
  return plain(env, info, [](napi_env e, Index& index) {
    return boundary::js_optional_string(e, index.shadow_stats_json());
  });
}

napi_value shadow_filter_fields(napi_env env, napi_callback_info info) {
  return plain(env, info, [](napi_env e, Index& index) {
    return boundary::js_string_array(e, index.shadow_filter_fields());
  });
}

// Optional as well, which keeps a count of 0 distinct from having no count to report.
napi_value shadow_log_barriers(napi_env env, napi_callback_info info) {
  return plain(env, info, [](napi_env e, Index& index) {
    return boundary::js_optional_u64(e, index.shadow_log_barriers());
  });
}

// The over_text helper supplies the single text argument, here the field name, and passes the Call
// along because this lambda finishes the call itself, unlike the ones given to plain.
napi_value save_shadow_field_index(napi_env env, napi_callback_info info) {
  return over_text(env, info,
                   [](Call& call, Index& index, const std::string& field) {
                     return call.finish(boundary::js_optional_string(
                         call.env(), index.save_shadow_field_index(field)));
                   });
}

napi_value save_shadow_field_registry(napi_env env, napi_callback_info info) {
  return plain(env, info, [](napi_env e, Index& index) {
    return boundary::js_optional_string(e, index.save_shadow_field_registry());
  });
}

// The id arrives as a BigInt and only its low member is passed to the index. The index answers
// with a status and no value.
napi_value apply_shadow_removal_by_int(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  BigIntWord entity_int = call.arg(0, boundary::read_bigint_word);
  if (call.failed()) return call.throw_error();
  return call.finish_status(index->shadow_remove_entity(entity_int.low));
}

// Both arrays are read completely into native vectors before the index is called, so a bad element
// in either one stops the page before any of it is applied.
napi_value apply_canonical_page_to_shadow(napi_env env,
                                          napi_callback_info info) {
  Call call(env, info, 2);
  Index* index = call.receiver<Index>();
  auto ids = call.arg(0, read_strings);
  auto records = call.arg(1, read_strings);
  if (call.failed()) return call.throw_error();
  return call.finish(index->apply_canonical_page_to_shadow(ids, records),
                     js_text);
}

// ---- Replayed tail

napi_value capture_replayed_tail_enumeration(napi_env env,
                                             napi_callback_info info) {
  // Takes no field: one call captures the tail, and the list of texts it yields goes back through
  // js_texts. The fold and clear calls below then work on one named field at a time.
  Call call(env, info, 0);
  Index* index = call.receiver<Index>();
  if (call.failed()) return call.throw_error();
  return call.finish(index->capture_replayed_tail(), js_texts);
}

// The folded count is returned as a JavaScript number, which represents integers exactly only up
// to 2^53. The tally functions further down use BigInt instead.
napi_value fold_replayed_tail(napi_env env, napi_callback_info info) {
  return over_text(env, info,
                   [](Call& call, Index& index, const std::string& field) {
                     return call.finish(boundary::js_number_from_u64(
                         call.env(), index.fold_replayed_tail(field)));
                   });
}

// The index call yields nothing to convert, so the JavaScript caller gets undefined.
napi_value clear_replayed_tail_field(napi_env env, napi_callback_info info) {
  return over_text(env, info,
                   [](Call& call, Index& index, const std::string& field) {
                     index.clear_replayed_tail_field(field);
                     return call.finish_undefined();
                   });
}

// ---- Probes and repairs

napi_value probe_consistency(napi_env env, napi_callback_info info) {
  return plain(env, info, [](napi_env e, Index& index) {
    // The probe returns an optional that is filled when it has something to report, and the
    // negation turns that into a yes or no. An empty optional gives true, a filled one gives
    // false; the details are dropped here and are available through probe_consistency_suspect.
    return boundary::js_bool(e, !index.probe_consistency().has_value());
  });
}

napi_value probe_consistency_suspect(napi_env env, napi_callback_info info) {
  return plain(env, info, [](napi_env e, Index& index) {
    return boundary::js_optional_string(e,
                                        index.probe_consistency_suspect_json());
  });
}

// The third argument is a single string and not an array, so the values reach the index exactly as
// the one text the caller supplied.
napi_value repair_entity_field_phantom(napi_env env, napi_callback_info info) {
  Call call(env, info, 3);
  Index* index = call.receiver<Index>();
  std::string uuid = call.arg(0, boundary::read_string);
  std::string field = call.arg(1, boundary::read_string);
  std::string values = call.arg(2, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish(index->repair_entity_field_phantom(uuid, field, values),
                     boundary::js_bool);
}

// All three arguments may be left out. The first two name the position to go on from, so a caller
// can work through the records in chunks, and the returned text is the index's answer for that
// chunk.
napi_value backfill_reverse_records_chunk(napi_env env,
                                          napi_callback_info info) {
  Call call(env, info, 3);
  Index* index = call.receiver<Index>();
  auto next_field = call.optional_arg(0, boundary::read_string);
  auto next_value = call.optional_arg(1, boundary::read_string);
  auto budget = call.optional_arg(2, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  // These views point into next_field and next_value, which must stay alive until the index call
  // returns. The tests look at presence, not length: an omitted argument stays nullopt, while an
  // empty string is passed on as a present, empty view.
  std::optional<std::string_view> field, value;
  if (next_field) field = *next_field;
  if (next_value) value = *next_value;
  return call.finish(
      index->backfill_reverse_records_chunk(field, value, budget), js_text);
}

napi_value reverse_backfill_owed(napi_env env, napi_callback_info info) {
  return plain(env, info, [](napi_env e, Index& index) {
    return boundary::js_bool(e, index.reverse_backfill_owed());
  });
}

// The limit is required, unlike the optional budget of the backfill. The index returns plain text
// with no status, so it is converted here before finish.
napi_value detect_cross_bucket_phantoms(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  uint32_t limit = call.arg(0, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  return call.finish(
      boundary::js_string(env, index->detect_cross_bucket_phantoms(limit)));
}

// Takes many UUIDs but one field, and returns a list of texts through js_texts.
napi_value entities_missing_field(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Index* index = call.receiver<Index>();
  auto uuids = call.arg(0, read_strings);
  std::string field = call.arg(1, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish(index->entities_missing_field(uuids, field), js_texts);
}

// ---- Type statistics and the posted-verb tally

napi_value get_top_noun_types(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  uint32_t limit = call.arg(0, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_string(env, index->top_noun_types(limit)));
}

// The answer is a constant empty JSON array, and the index is not consulted. The receiver and the
// limit are still read and their values discarded, so a wrong receiver or a bad limit raises an
// error just as in get_top_noun_types.
napi_value get_top_verb_types(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  (void)call.receiver<Index>();
  (void)call.arg(0, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_string(env, "[]"));
}

// The tally leaves as a BigInt, so the full unsigned 64-bit range survives; a JavaScript number
// would round large values.
napi_value seed_posted_verb_tally(napi_env env, napi_callback_info info) {
  return plain(env, info, [](napi_env e, Index& index) {
    return boundary::js_bigint_u64(e, index.seed_posted_verb_tally());
  });
}

napi_value adopt_posted_verb_tally(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  BigIntWord tally = call.arg(0, boundary::read_bigint_word);
  if (call.failed()) return call.throw_error();
  // The whole BigIntWord is passed, not just its low member as in apply_shadow_removal_by_int, so
  // the index can judge the complete value and refuse it through the status.
  return call.finish_status(index->adopt_posted_verb_tally(tally));
}

napi_value posted_verb_count(napi_env env, napi_callback_info info) {
  return plain(env, info, [](napi_env e, Index& index) {
    return boundary::js_bigint_u64(e, index.posted_verb_tally());
  });
}

// Lets a caller ask whether the tally has been seeded, which the count alone cannot show: a count
// of 0 looks the same either way.
napi_value posted_verb_tally_seeded(napi_env env, napi_callback_info info) {
  return plain(env, info, [](napi_env e, Index& index) {
    return boundary::js_bool(e, index.posted_verb_tally_seeded());
  });
}

}  // namespace tavrin::metadata_index::binding
