/*
 * Gives each verb id text one lasting number, either through a durable mapper or through in-memory
 * shards. The constructor used fixes the form: a set mapper_ means persistent, and the methods
 * that depend on the form test it before they reach shards_, which is null then. In memory, a text
 * picks its shard by hash, the shard's mutex covers both the search and the insertion, and one
 * atomic counter shared by the shards supplies new ints. Maintenance, trim and recovery calls
 * concern the mapper alone and give empty results in memory.
 */
#include "graph/verb_id_namespace.h"

#include "common/fnv1a.h"

namespace tavrin::graph {
namespace {

using id_mapping::BinaryIdMapper;
using id_mapping::BinaryIdMapperError;
using id_mapping::BinaryIdMapperParams;

// The largest int handed out, one below the type's maximum. For kU32 that is 4294967294, so a
// counter one past it reads 4294967295; for kU64 one past it is UINT64_MAX, which has not yet
// wrapped to 0.
constexpr uint64_t int_ceiling(IdSpace space) {
  return space == IdSpace::kU64 ? UINT64_MAX - 1 : uint64_t{UINT32_MAX} - 1;
}

// The 16 bytes of a text in lowercase canonical UUID form, the one form
// that maps back to the same text; nullopt for any other text.
std::optional<durable::UuidBytes> lowercase_uuid_key(std::string_view text) {
  auto uuid = durable::parse_canonical_uuid(text);
  if (!uuid) return std::nullopt;
  // The case of a hex digit would be lost in the 16 bytes, and two spellings would then share one
  // int. Refused here, an uppercase spelling is kept by its exact text and gets its own int.
  for (char c : text)
    if (c >= 'A' && c <= 'F') return std::nullopt;
  return uuid;
}

template <class Row>
std::vector<Row> with_verb_names(std::vector<Row> rows) {
  for (Row& row : rows) row.store = "verb-" + row.store;
  return rows;
}

}  // namespace

// ---- Construction

VerbIdNamespace::VerbIdNamespace(IdSpace space, uint64_t next_int)
    : space_(space),
      shards_(std::make_unique<Shard[]>(kVerbIdShards)),
      next_int_(next_int) {}

VerbIdNamespace::VerbIdNamespace(IdSpace space,
                                 std::shared_ptr<BinaryIdMapper> mapper)
    : space_(space), mapper_(std::move(mapper)) {}

VerbIdNamespace::~VerbIdNamespace() = default;

std::shared_ptr<VerbIdNamespace> VerbIdNamespace::in_memory(IdSpace space) {
  return in_memory_starting_at(space, 0);
}

std::shared_ptr<VerbIdNamespace> VerbIdNamespace::in_memory_starting_at(
    IdSpace space, uint64_t next_int) {
  return std::shared_ptr<VerbIdNamespace>(new VerbIdNamespace(space, next_int));
}

VerbIdResult<std::shared_ptr<VerbIdNamespace>> VerbIdNamespace::open_persistent(
    durable::FileSystem& fs, const std::string& dir, IdSpace space) {
  BinaryIdMapperParams params = BinaryIdMapperParams::for_paths(
      durable::path_join(dir, std::string(kVerbUuidToIntDir)),
      durable::path_join(dir, std::string(kVerbIntToUuidDir)), space);
  bool any_exists = false;
  for (const std::string* path :
       {&params.uuid_to_int_path, &params.int_to_uuid_path}) {
    auto info = fs.stat(*path);
    if (!info)
      return VerbIdNamespaceError::mapper(
          BinaryIdMapperError::io(info.error()));
    any_exists = any_exists || info->exists;
  }
  // Only a directory pair that was never made is created; anything else is
  // opened with the mapper's checks, and their refusal stands.
  auto opened = any_exists ? BinaryIdMapper::open_existing(fs, params)
                           : BinaryIdMapper::open_or_create(fs, params);
  if (!opened) return VerbIdNamespaceError::mapper(std::move(opened).error());
  std::shared_ptr<BinaryIdMapper> mapper = std::move(*opened);
  // id_space() later answers from space_ without asking the mapper, so the two widths must agree
  // before the namespace is built.
  if (mapper->id_space() != space)
    return VerbIdNamespaceError::id_space_mismatch(mapper->id_space(), space);
  return std::shared_ptr<VerbIdNamespace>(
      new VerbIdNamespace(space, std::move(mapper)));
}

std::vector<std::string> VerbIdNamespace::open_recovery() const {
  std::vector<std::string> lines;
  if (!mapper_) return lines;
  if (auto text = mapper_->uuid_to_int().open_recovery("verb-uuid_to_int"))
    lines.push_back(std::move(*text));
  if (auto text = mapper_->int_to_uuid().open_recovery("verb-int_to_uuid"))
    lines.push_back(std::move(*text));
  return lines;
}

// ---- Assignment and lookup

size_t verb_id_shard(std::string_view verb_id) {
  return static_cast<size_t>(fnv1a_64(verb_id) % kVerbIdShards);
}

// Claims the next int by compare-and-swap rather than a plain increment, so that a refused call
// leaves the counter alone. With kU32 and the counter at 4294967294, one call returns that value
// and moves the counter to 4294967295; later calls find it above the ceiling and get nullopt.
std::optional<uint64_t> VerbIdNamespace::take_next_int() {
  const uint64_t ceiling = int_ceiling(space_);
  uint64_t v = next_int_.load(std::memory_order_relaxed);
  for (;;) {
    if (v > ceiling) return std::nullopt;
    // A failed exchange loads the current value into v, so the ceiling is tested again on the next
    // round. Relaxed order is enough for distinct ints because the exchange is atomic; the map
    // entries are guarded by the shard's mutex.
    if (next_int_.compare_exchange_weak(v, v + 1, std::memory_order_relaxed))
      return v;
  }
}

VerbIdResult<uint64_t> VerbIdNamespace::get_or_assign(
    std::string_view verb_id) {
  if (mapper_) {
    auto uuid = durable::parse_canonical_uuid(verb_id);
    if (!uuid) return VerbIdNamespaceError::invalid_verb_id(verb_id);
    auto assigned = mapper_->get_or_assign(*uuid);
    if (!assigned)
      return VerbIdNamespaceError::mapper(std::move(assigned).error());
    return *assigned;
  }
  Shard& shard = shards_[verb_id_shard(verb_id)];
  const auto key = lowercase_uuid_key(verb_id);
  MutexLock lock(&shard.mu);
  if (key) {
    if (auto found = shard.uuid_ints.find(*key)) return *found;
  } else if (auto it = shard.ints.find(verb_id); it != shard.ints.end()) {
    return it->second;
  }
  // The lock is still held from the search above. Two callers with the same new text reach the
  // same shard, so the second finds the first one's entry instead of taking another int.
  auto v = take_next_int();
  if (!v) return VerbIdNamespaceError::in_memory_exhausted(space_);
  if (key)
    shard.uuid_ints.insert(*key, *v);
  else
    shard.ints.emplace(std::string(verb_id), *v);
  return *v;
}

VerbIdResult<std::optional<uint64_t>> VerbIdNamespace::lookup(
    std::string_view verb_id) const {
  if (mapper_) {
    auto uuid = durable::parse_canonical_uuid(verb_id);
    if (!uuid) return std::optional<uint64_t>();
    auto found = mapper_->get_int(*uuid);
    if (!found) return VerbIdNamespaceError::mapper(std::move(found).error());
    return *found;
  }
  // unique_ptr's operator[] yields a non-const Shard even in this const method, which is what lets
  // the mutex be locked.
  Shard& shard = shards_[verb_id_shard(verb_id)];
  const auto key = lowercase_uuid_key(verb_id);
  MutexLock lock(&shard.mu);
  if (key) return shard.uuid_ints.find(*key);
  auto it = shard.ints.find(verb_id);
  if (it == shard.ints.end()) return std::optional<uint64_t>();
  return std::optional<uint64_t>(it->second);
}

std::optional<durable::UuidBytes> VerbIdNamespace::uuid_of(
    uint64_t verb_int) const {
  if (!mapper_) return std::nullopt;
  return mapper_->get_uuid(verb_int);
}

// ---- Maintenance

std::vector<MaintenanceReport> VerbIdNamespace::run_maintenance(
    std::chrono::nanoseconds budget) {
  if (!mapper_) return {};
  return with_verb_names(mapper_->maintain(budget));
}

std::vector<MaintenanceReport> VerbIdNamespace::run_forced_maintenance(
    std::chrono::nanoseconds budget) {
  if (!mapper_) return {};
  return with_verb_names(mapper_->maintain_forced(budget));
}

std::vector<MaintenanceStatus> VerbIdNamespace::maintenance_status() const {
  if (!mapper_) return {};
  return with_verb_names(mapper_->maintenance_status());
}

std::vector<ArenaTrimReport> VerbIdNamespace::trim_arenas() {
  if (!mapper_) return {};
  std::vector<ArenaTrimReport> rows = mapper_->trim_arenas();
  for (ArenaTrimReport& row : rows) row.arena = "verb-" + row.arena;
  return rows;
}

}  // namespace tavrin::graph
