#include "boundary/registry_napi.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/mutex.h"

namespace tavrin::boundary {
namespace {

struct FunctionExport {
  std::string js_name;
  napi_callback callback;
};

// Process-wide records, filled by static initialisers before any JavaScript
// runs and only read afterwards.
struct Registries {
  SharedMutex mutex;
  std::vector<FunctionExport> functions TAVRIN_GUARDED_BY(mutex);
  std::vector<FunctionExport> probes TAVRIN_GUARDED_BY(mutex);
  std::vector<ClassSpec> classes TAVRIN_GUARDED_BY(mutex);
  // Joined to `classes` at the first load.
  std::vector<ClassSpec> members TAVRIN_GUARDED_BY(mutex);
};

Registries& registries() {
  static Registries* r = new Registries();  // never destroyed: outlives unloads
  return *r;
}

// Per-environment state: the class constructors, by JavaScript name.
struct ModuleState {
  napi_env env;
  std::unordered_map<std::string, napi_ref> constructors;
  SmallBufferSlab small_buffers;
  ScratchWords scratch_words;
  // Named references: module_slot's.
  std::unordered_map<std::string, napi_ref> slots;
  // The cached host functions by key, found without making a string.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };
  std::unordered_map<std::string, napi_ref, KeyHash, std::equal_to<>> scripts;
};

void finalize_module_state(napi_env env, void* data, void*) {
  auto* state = static_cast<ModuleState*>(data);
  for (auto& [name, ref] : state->constructors) napi_delete_reference(env, ref);
  for (auto& [key, ref] : state->slots)
    if (ref) napi_delete_reference(env, ref);
  for (auto& [key, ref] : state->scripts)
    if (ref) napi_delete_reference(env, ref);
  for (napi_ref ref : {state->small_buffers.array_buffer,
                       state->small_buffers.make_view,
                       state->scratch_words.builder})
    if (ref) napi_delete_reference(env, ref);
  delete state;
}

ModuleState* module_state(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
  return static_cast<ModuleState*>(data);
}

void raise(napi_env env, BoundaryError error) {
  throw_boundary_error(env, error);
}

void define_function(napi_env env, napi_value exports,
                     const FunctionExport& f) {
  napi_value fn;
  napi_status st = napi_create_function(
      env, f.js_name.c_str(), f.js_name.size(), f.callback, nullptr, &fn);
  if (st != napi_ok) {
    raise(env,
          BoundaryError::from(st, "Failed to register function `" +
                                      native_function_name(f.js_name) + "`"));
    return;
  }
  st = napi_set_named_property(env, exports, f.js_name.c_str(), fn);
  if (st != napi_ok)
    raise(env, BoundaryError::from(
                   st, "Failed to register export `" + f.js_name + "`"));
}

napi_value default_constructor(napi_env env, napi_callback_info) {
  if (constructing_from_factory()) return nullptr;
  throw_plain_error(env, "Class contains no `constructor`, can not new it!");
  return nullptr;
}

napi_property_descriptor descriptor_of(const ClassProperty& p) {
  return {p.name.c_str(), nullptr, p.method,     p.getter,
          nullptr,        nullptr, p.attributes, p.data};
}

// Static members go on the class; instance members are defined on its
// prototype afterwards, as plain functions without a receiver signature, so
// that a foreign `this` reaches the callback and fails its tagged unwrap
// with the engine's own error.
void define_class(napi_env env, napi_value exports, const ClassSpec& spec,
                  ModuleState* state) {
  std::vector<napi_property_descriptor> statics, instance;
  for (const ClassProperty& p : spec.properties())
    (p.attributes & napi_static ? statics : instance)
        .push_back(descriptor_of(p));
  napi_callback ctor = spec.constructor_callback() ? spec.constructor_callback()
                                                   : default_constructor;
  const std::string failure =
      "Failed to register class `" + spec.js_name() + "`";
  napi_value cls;
  napi_status st =
      napi_define_class(env, spec.js_name().c_str(), spec.js_name().size(),
                        ctor, nullptr, statics.size(), statics.data(), &cls);
  if (st == napi_ok && !instance.empty()) {
    napi_value prototype;
    st = napi_get_named_property(env, cls, "prototype", &prototype);
    if (st == napi_ok)
      st = napi_define_properties(env, prototype, instance.size(),
                                  instance.data());
  }
  if (st != napi_ok) {
    raise(env, BoundaryError::from(st, failure));
    return;
  }
  napi_ref ref;
  if (napi_create_reference(env, cls, 1, &ref) == napi_ok) {
    auto [it, inserted] = state->constructors.try_emplace(spec.js_name(), ref);
    if (!inserted) {
      napi_delete_reference(env, it->second);
      it->second = ref;
    }
  }
  st = napi_set_named_property(env, exports, spec.js_name().c_str(), cls);
  if (st != napi_ok) raise(env, BoundaryError::from(st, failure));
}

// Joins the members registered apart to their classes (once: the list is
// emptied).
void join_class_members(Registries& r) {
  WriterLock lock(&r.mutex);
  for (const ClassSpec& members : r.members) {
    auto it = std::find_if(r.classes.begin(), r.classes.end(),
                           [&](const ClassSpec& c) {
                             return c.js_name() == members.js_name();
                           });
    if (it == r.classes.end())
      fatal("members registered for an unregistered class: " +
            members.js_name());
    if (members.constructor_callback() != nullptr)
      fatal("a constructor registered apart from its class: " +
            members.js_name());
    it->absorb(members);
  }
  r.members.clear();
}

Mutex g_first_registration;
std::atomic<bool> g_first_registration_done{false};

napi_value register_module(napi_env env, napi_value exports) {
  // A second environment waits while the first is still registering.
  // Held only when taken here: a plain unique_lock, which the analysis does
  // not follow (the lock guards no field).
  std::unique_lock<Mutex> first(g_first_registration, std::defer_lock);
  if (!g_first_registration_done.load(std::memory_order_acquire)) first.lock();

  auto* state = new ModuleState();
  state->env = env;
  if (napi_set_instance_data(env, state, finalize_module_state, nullptr) !=
      napi_ok) {
    delete state;
    fatal("could not attach the module's per-environment state");
  }

  Registries& r = registries();
  join_class_members(r);
  ReaderLock lock(&r.mutex);
  std::unordered_map<std::string, const FunctionExport*> by_name;
  for (const FunctionExport& f : r.functions) {
    if (!by_name.emplace(f.js_name, &f).second)
      fatal("module function registered twice: " + f.js_name);
  }
  size_t placed = 0;
  for (const std::string& name : module_function_order()) {
    auto it = by_name.find(name);
    if (it == by_name.end()) continue;
    define_function(env, exports, *it->second);
    ++placed;
  }
  if (placed != by_name.size())
    fatal("a registered module function is missing from the function table");
  for (const FunctionExport& f : r.probes) define_function(env, exports, f);
  for (const ClassSpec& spec : r.classes)
    define_class(env, exports, spec, state);

  g_first_registration_done.store(true, std::memory_order_release);
  return exports;
}

}  // namespace

ClassSpec& ClassSpec::add(ClassProperty property) {
  auto pos =
      std::lower_bound(properties_.begin(), properties_.end(), property.name,
                       [](const ClassProperty& p, const std::string& name) {
                         return p.name < name;
                       });
  if (pos != properties_.end() && pos->name == property.name)
    fatal("class member declared twice: " + js_name_ + "." + property.name);
  properties_.insert(pos, std::move(property));
  return *this;
}

ClassSpec& ClassSpec::absorb(const ClassSpec& other) {
  for (const ClassProperty& p : other.properties_) add(p);
  return *this;
}

napi_value refuse_construction(napi_env env, const char* message) {
  throw_boundary_error(env, BoundaryError::generic(message));
  return nullptr;
}

FunctionRegistration::FunctionRegistration(const char* js_name,
                                           napi_callback callback) {
  Registries& r = registries();
  WriterLock lock(&r.mutex);
  r.functions.push_back({js_name, callback});
}

ProbeRegistration::ProbeRegistration(const char* js_name,
                                     napi_callback callback) {
  Registries& r = registries();
  WriterLock lock(&r.mutex);
  r.probes.push_back({js_name, callback});
}

ClassRegistration::ClassRegistration(ClassSpec spec) {
  Registries& r = registries();
  WriterLock lock(&r.mutex);
  r.classes.push_back(std::move(spec));
}

ClassMembers::ClassMembers(ClassSpec members) {
  Registries& r = registries();
  WriterLock lock(&r.mutex);
  r.members.push_back(std::move(members));
}

Expected<napi_value> lookup_class_constructor(napi_env env,
                                              const char* js_name) {
  ModuleState* state = module_state(env);
  if (state == nullptr) return BoundaryError::from(napi_generic_failure, "");
  auto it = state->constructors.find(js_name);
  if (it == state->constructors.end())
    return BoundaryError::from(napi_generic_failure, "");
  napi_value constructor;
  napi_status st = napi_get_reference_value(env, it->second, &constructor);
  if (st != napi_ok || constructor == nullptr)
    return BoundaryError::from(st == napi_ok ? napi_generic_failure : st, "");
  return constructor;
}

Expected<napi_value> cached_script_function(napi_env env, const char* key,
                                            std::string_view source_text) {
  ModuleState* state = module_state(env);
  if (state == nullptr) return BoundaryError::generic("module state missing");
  napi_value fn;
  auto it = state->scripts.find(std::string_view(key));
  if (it == state->scripts.end()) it = state->scripts.emplace(key, nullptr).first;
  napi_ref& slot = it->second;
  if (slot != nullptr && napi_get_reference_value(env, slot, &fn) == napi_ok)
    return fn;
  napi_value source;
  napi_status st = napi_create_string_utf8(env, source_text.data(),
                                           source_text.size(), &source);
  if (st == napi_ok) st = napi_run_script(env, source, &fn);
  if (st == napi_ok) st = napi_create_reference(env, fn, 1, &slot);
  if (st != napi_ok)
    return BoundaryError::from(st, std::string("Failed to compile `") + key +
                                       "`");
  return fn;
}

napi_ref* module_slot(napi_env env, const char* key) {
  ModuleState* state = module_state(env);
  return state ? &state->slots[key] : nullptr;
}

namespace {

// The body that copies elements s .. e - 1 of the typed array t into a new
// Array: a plain loop, compiled by the host once per function made with it,
// so that the element copy runs as optimised code.
std::string copy_range_function(std::string_view head, std::string_view tail) {
  return std::string(head) +
         "const a = new Array(e - s); "
         "for (let i = s; i < e; i++) a[i - s] = t[i]; return a; " +
         std::string(tail);
}

}  // namespace

Expected<napi_value> number_array_function(napi_env env) {
  static const std::string source =
      copy_range_function("(function (t, s, e) { ", "})");
  return cached_script_function(env, "number_array", source);
}

Expected<napi_value> prefix_array_binder(napi_env env) {
  // A closure per array, so that the copy's feedback is that array's alone.
  static const std::string source = copy_range_function(
      "(function (t) { return function (n) { const s = 0, e = n; ", "}; })");
  return cached_script_function(env, "prefix_array_binder", source);
}

namespace {

// (count) => the parts that hold `count` texts: kTextPartLength elements
// each, the last one what remains.
std::string text_parts_source() {
  const std::string part = std::to_string(kTextPartLength);
  return "(function (n) { const parts = []; let k = 0; "
         "for (let s = 0; s < n; s += " + part + ") "
         "parts[k++] = new Array(n - s < " + part + " ? n - s : " + part +
         "); return parts; })";
}

}  // namespace

Expected<napi_value> text_parts_function(napi_env env) {
  return cached_script_function(env, "text_parts", text_parts_source());
}

Expected<napi_value> text_slices_function(napi_env env) {
  // substring is bound when the function is made, so that a later change
  // to String.prototype cannot alter the texts.
  //
  // A large result is not cut into the Array handed back. That Array would
  // be one large object: the young collections during the cut would each
  // walk its elements on one thread (the others idle), and once it is old,
  // the texts it points to are kept through the next collections even after
  // the caller has dropped it. So the texts go into parts of
  // kTextPartLength elements (a separate large object each, walked side by
  // side), made early by the caller where it can, and are then copied into
  // an Array made after the cut, which is young and dies young; the parts
  // are cleared.
  const std::string large = std::to_string(kLargeTextCount);
  return cached_script_function(
      env, "text_slices",
      "(function (sub, partsFor) { return function (chunks, w, n, parts) { "
      "if (n < " + large + ") { const a = new Array(n); let i = 0; "
      "for (let k = 0; k < chunks.length; k++) { const c = chunks[k]; "
      "for (let o = 0; o < c.length; o += w) a[i++] = sub(c, o, o + w); } "
      "return a; } "
      "let room = 0; if (parts !== undefined) "
      "for (let q = 0; q < parts.length; q++) room += parts[q].length; "
      "if (room < n) parts = partsFor(n); "
      "let q = 0, p = parts[0], i = 0; "
      "for (let k = 0; k < chunks.length; k++) { const c = chunks[k]; "
      "for (let o = 0; o < c.length; o += w) { "
      "if (i === p.length) { p = parts[++q]; i = 0; } "
      "p[i++] = sub(c, o, o + w); } } "
      "const b = new Array(n); let j = 0; "
      "for (q = 0; j < n; q++) { p = parts[q]; "
      "const m = n - j < p.length ? n - j : p.length; "
      "for (let x = 0; x < m; x++) { b[j++] = p[x]; p[x] = 0; } } "
      "return b; }; })"
      "(Function.prototype.call.bind(String.prototype.substring), " +
          text_parts_source() + ")");
}

Expected<napi_value> text_join_function(napi_env env) {
  // join is bound when the function is made, so that a later change to
  // Array.prototype cannot alter the texts. Each element is read once (a
  // getter or proxy cannot answer twice) into a plain array that is then
  // joined.
  return cached_script_function(
      env, "text_join",
      "(function (join) { return function (a, limit) { "
      "if (!Array.isArray(a)) return null; const n = a.length; "
      "if (n > limit) return null; "
      "const copy = new Array(n); const lengths = new Uint32Array(n); "
      "for (let i = 0; i < n; i++) { const s = a[i]; "
      "if (typeof s !== 'string') return null; copy[i] = s; "
      "lengths[i] = s.length; } "
      "return [join(copy, '\\0'), lengths]; }; })"
      "(Function.prototype.call.bind(Array.prototype.join))");
}

SmallBufferSlab* small_buffer_slab(napi_env env) {
  ModuleState* state = module_state(env);
  return state ? &state->small_buffers : nullptr;
}

ScratchWords* scratch_words(napi_env env) {
  ModuleState* state = module_state(env);
  return state ? &state->scratch_words : nullptr;
}

std::string native_function_name(const std::string& js_name) {
  std::string out;
  for (char c : js_name) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      out.push_back('_');
      out.push_back(
          static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else {
      out.push_back(c);
    }
  }
  static const char* const kNapiSuffixed[] = {
      "shouldStartShardMigration",
      "shardMigrationManifestVersion",
      "shardMigrationSustainedThreshold",
      "planHydration",
      "estimateSortLatencyUs",
      "hydrationNsPerCompare",
      "hydrationMigrationThresholdUs"};
  for (const char* name : kNapiSuffixed)
    if (js_name == name) out += "_napi";
  return out;
}

const std::vector<std::string>& module_function_order() {
  static const std::vector<std::string> kOrder = {
      // vector math and PQ planning
      "cosineSimilarity",
      "pqDeriveM",
      "familygenSupported",
      "pqAutoTuneConfig",
      "pqEstimateCodesBytes",
      "pqAutoTuneMaxCodesBytes",
      // quantisation and connection coding
      "quantizeSq4",
      "quantizeSq8",
      "serializeSq8",
      "dequantizeSq4",
      "dequantizeSq8",
      "deserializeSq8",
      "decodeConnections",
      "encodeConnections",
      "cosineDistanceSq4",
      "cosineDistanceSq8",
      "cosineDistanceSq4Batch",
      "cosineDistanceSq8Batch",
      // opaque id sets
      "opaqueIdSetToInts",
      "opaqueIdSetFromInts",
      // deep-shard layout
      "deepShardPrefix",
      "deepShardPrefixLen",
      "deepShardLayoutPath",
      "deepShardBucketCount",
      "deepShardNormalizeUuid",
      // process limits
      "raiseOpenFileLimit",
      // noun and verb vocabularies
      "graphNounIndex",
      "graphVerbIndex",
      "graphNounFromIndex",
      "graphNounTypeCount",
      "graphVerbFromIndex",
      "graphVerbTypeCount",
      "graphNounFallbackIndex",
      "graphVerbFallbackIndex",
      "graphNounIndexOrFallback",
      "graphVerbIndexOrFallback",
      "graphNounFromIndexOrFallback",
      "graphVerbFromIndexOrFallback",
      // shard migration and hydration
      "shouldStartShardMigration",
      "shardMigrationManifestVersion",
      "shardMigrationSustainedThreshold",
      "planHydration",
      "estimateSortLatencyUs",
      "hydrationNsPerCompare",
      "hydrationMigrationThresholdUs",
      // device, MessagePack and distances
      "getDeviceInfo",
      "msgpackDecode",
      "msgpackEncode",
      "msgpackDecodeBatch",
      "msgpackEncodeBatch",
      "cosineDistance",
      "euclideanDistance",
      "manhattanDistance",
      "dotProductDistance",
      "cosineDistanceBatch",
      "euclideanDistanceBatch",
      // top-k scores
      "sortTopKScores",
      // parity of values, texts and column segments
      "paritySortStrings",
      "paritySegmentIsU64Ids",
      "parityCompareCodePoints",
      "parityWriteU64FloatSegment",
      "parityWriteU64StringSegment",
      "parityWriteU64NumericSegment",
      "parityReadSegmentEntityIdsBig",
      // find planning
      "planFind",
      "validateFindPlan",
      "parityTokenize",
      "parityHashWord",
      "parityHashValue",
      "parityNormalizeValue",
      // table format functions
      "lsmFormatBuildSstable",
      "lsmFormatDecodeHeader",
      "lsmFormatEncodeHeader",
      "lsmFormatParseSstable",
      "lsmFormatDecodePayload",
      "lsmFormatEncodePayload",
      "lsmFormatDecodeDirectoryEntry",
      "lsmFormatEncodeDirectoryEntry",
  };
  return kOrder;
}

}  // namespace tavrin::boundary

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) {
  return NAPI_VERSION;
}

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env,
                                                      napi_value exports) {
  tavrin::install_fatal_new_handler();
  return tavrin::boundary::register_module(env, exports);
}

}  // extern "C"
