/*
 * Turns the arguments of the JavaScript mapper class into calls on a shared BinaryIdMapper, and
 * turns the outcomes into values or Status errors with fixed text. Options first pass through
 * binary_id_mapper_params, whose result one of the two factories uses to open the mapper. After
 * that a method runs its checks, asks the mapper, then prefixes a failure or returns the answer.
 * Number forms and their big twins ask the mapper the same question; they differ in the id-space
 * refusal and in narrowing to 32 bits. That refusal has to come before the narrowing, which would
 * otherwise cut off high bits.
 */
#include "id_mapping/mapper/binary_id_mapper_class.h"

#include "common/text.h"
#include "id_mapping/entity/entity_id_mapper_class.h"

namespace tavrin::id_mapping {
namespace {

constexpr uint64_t kDefaultBucketCapacity = 16;
constexpr uint64_t kDefaultMaxGlobalDepth = 12;

Status uuid_length_error(size_t length) {
  return Status::invalid_argument("uuid must be exactly " +
                                  std::to_string(kUuidKeySize) +
                                  " bytes, got " + std::to_string(length));
}

// The length must be checked before the span reaches the mapper, whose keys are kUuidKeySize
// bytes. An empty span fails like any other wrong length, with "got 0" in the text.
Status check_uuid(std::span<const uint8_t> uuid) {
  return uuid.size() == kUuidKeySize ? Status::ok()
                                     : uuid_length_error(uuid.size());
}

// The sign is lost once the word is returned, so a negative value has to be stopped here; callers
// then work with a plain uint64_t. Zero passes.
Result<uint64_t> non_negative(BigIntArg value) {
  if (value.negative)
    return Status::invalid_argument(std::string(kNegativeBigInt));
  return value.low;
}

// Gives a mapper error the prefix of the member that failed. The category is io_error whatever the
// mapper reported, so callers can tell causes apart by the text only.
Status mapper_failure(std::string_view prefix,
                      const BinaryIdMapperError& error) {
  std::string text(prefix);
  text += error.message();
  return Status::io_error(std::move(text));
}

// A U32 mapper's ints stay below 2^32.
uint32_t narrow(uint64_t v) { return static_cast<uint32_t>(v); }

// Keeps "no mapping" distinct from the int 0: nullopt stays nullopt and is not turned into a
// number.
std::optional<uint32_t> narrow(const std::optional<uint64_t>& v) {
  if (!v) return std::nullopt;
  return narrow(*v);
}

}  // namespace

std::string korvel_number_form_refusal(std::string_view method,
                                       std::string_view big_twin) {
  std::string m(method);
  m +=
      ": this korvel is IdSpace::U64 (entity ints may exceed 2^53) \u2014 use ";
  m += big_twin;
  m += " instead, which returns / accepts a BigInt";
  return m;
}

Result<BinaryIdMapperParams> binary_id_mapper_params(
    const BinaryIdMapperConfig& config) {
  // Fields left unset below keep the defaults that BinaryIdMapperParams itself carries, which is
  // how an absent size gets its value.
  BinaryIdMapperParams p;
  p.uuid_to_int_path = config.uuid_to_int_path;
  p.int_to_uuid_path = config.int_to_uuid_path;
  // Presence decides, not the value: an explicit 0 replaces the default size and is passed on to
  // the store.
  if (config.int_to_uuid_size) {
    auto size = non_negative(*config.int_to_uuid_size);
    if (!size) return size.error();
    p.int_to_uuid_size = *size;
  }
  if (config.uuid_to_int_size) {
    auto size = non_negative(*config.uuid_to_int_size);
    if (!size) return size.error();
    p.uuid_to_int_size = *size;
  }
  // The same holds here: value_or fills in 16 only when the option is absent, so a given 0 goes
  // through unchanged.
  p.bucket_capacity = config.bucket_capacity.value_or(kDefaultBucketCapacity);
  p.max_global_depth = config.max_global_depth.value_or(kDefaultMaxGlobalDepth);
  p.id_space = IdSpace::kU64;
  if (config.id_space) {
    // The constructor rule of the in-memory mapper: letters lowered, then
    // exactly "u32" or "u64".
    auto space = entity_id_mapper_id_space(*config.id_space);
    if (!space) return space.error();
    p.id_space = *space;
  }
  p.key_size = kUuidKeySize;
  // Must follow the id_space choice above, because the width of a stored int depends on it.
  // Setting it earlier would pair a "u32" mapper with the value size of the U64 default.
  p.value_size = int_value_size(p.id_space);
  return p;
}

// ---- Factories

Result<std::unique_ptr<BinaryIdMapperClass>> BinaryIdMapperClass::create(
    durable::FileSystem& fs, BinaryIdMapperParams params) {
  // The params are moved into the mapper and must not be read afterwards. On success the shared
  // reference is moved out of the result into the new object, so no extra holder remains to keep
  // the mapper open.
  auto mapper = BinaryIdMapper::open_or_create(fs, std::move(params));
  if (!mapper) return mapper_failure("create failed: ", mapper.error());
  return std::make_unique<BinaryIdMapperClass>(std::move(*mapper));
}

Result<std::unique_ptr<BinaryIdMapperClass>> BinaryIdMapperClass::open_existing(
    durable::FileSystem& fs, BinaryIdMapperParams params) {
  // Differs from create() in the mapper function called and in the error prefix; the params are
  // consumed in the same way.
  auto mapper = BinaryIdMapper::open_existing(fs, std::move(params));
  if (!mapper) return mapper_failure("open failed: ", mapper.error());
  return std::make_unique<BinaryIdMapperClass>(std::move(*mapper));
}

// ---- Options, paths, durability

const char* BinaryIdMapperClass::id_space() const {
  // Asks the open mapper, not the options it was opened with. Both answers are string literals, so
  // the pointer stays valid after this object is gone.
  return u64() ? "u64" : "u32";
}

Status BinaryIdMapperClass::flush() {
  auto flushed = mapper_->flush();
  // Builds its text from detail() and not through mapper_failure, which uses message(); the part
  // after the prefix is the system's own text.
  if (!flushed)
    return Status::io_error("flush failed: " + flushed.error().detail());
  return Status::ok();
}

Status BinaryIdMapperClass::set_log_durability(std::string_view mode) {
  // Left unset here because each branch either assigns it or returns, so the mapper is not reached
  // with an indeterminate value.
  durable::LogDurability durability;
  if (mode == "deferred") {
    durability = durable::LogDurability::kDeferred;
  } else if (mode == "at-ack") {
    durability = durable::LogDurability::kAtAck;
  } else {
    return Status::invalid_argument(
        "setLogDurability: unknown mode " + message_quote(mode) +
        " \u2014 the two-mode law knows 'deferred' and 'at-ack' only");
  }
  auto set = mapper_->set_log_durability(durability);
  if (!set) return mapper_failure("setLogDurability failed: ", set.error());
  return Status::ok();
}

// ---- Lookups, minting, removal

Status BinaryIdMapperClass::refuse_if_u64(std::string_view method,
                                          std::string_view big_twin) const {
  // The mode alone decides, not the int involved: in U64 even a mapping to 5 is refused. A script
  // therefore fails on its first call and not later, when the ints have grown large.
  if (!u64()) return Status::ok();
  return Status::failed_precondition(
      korvel_number_form_refusal(method, big_twin));
}

Result<std::optional<uint32_t>> BinaryIdMapperClass::get_int(
    std::span<const uint8_t> uuid) const {
  TAVRIN_RETURN_IF_ERROR(refuse_if_u64("getInt", "getIntBig"));
  TAVRIN_RETURN_IF_ERROR(check_uuid(uuid));
  auto found = mapper_->get_int(uuid);
  if (!found) return mapper_failure("get_int failed: ", found.error());
  // Two layers come back: the Result tells whether the lookup worked, the optional inside it
  // whether the UUID has an int. An unknown UUID is a successful nullopt.
  return narrow(*found);
}

Result<std::optional<uint64_t>> BinaryIdMapperClass::get_int_big(
    std::span<const uint8_t> uuid) const {
  TAVRIN_RETURN_IF_ERROR(check_uuid(uuid));
  auto found = mapper_->get_int(uuid);
  if (!found) return mapper_failure("get_int_big failed: ", found.error());
  return *found;
}

Result<uint32_t> BinaryIdMapperClass::get_or_assign(
    std::span<const uint8_t> uuid) {
  // Both checks must precede the mapper call, because that call may mint. If the refusal came
  // afterwards, a failed getOrAssign would still have used up an int.
  TAVRIN_RETURN_IF_ERROR(refuse_if_u64("getOrAssign", "getOrAssignBig"));
  TAVRIN_RETURN_IF_ERROR(check_uuid(uuid));
  auto assigned = mapper_->get_or_assign(uuid);
  if (!assigned)
    return mapper_failure("get_or_assign failed: ", assigned.error());
  return narrow(*assigned);
}

Result<uint64_t> BinaryIdMapperClass::get_or_assign_big(
    std::span<const uint8_t> uuid) {
  TAVRIN_RETURN_IF_ERROR(check_uuid(uuid));
  auto assigned = mapper_->get_or_assign(uuid);
  if (!assigned)
    return mapper_failure("get_or_assign_big failed: ", assigned.error());
  return *assigned;
}

// No entity int crosses the boundary here, so there is no id-space refusal and one form serves
// both modes.
Result<bool> BinaryIdMapperClass::remove(std::span<const uint8_t> uuid) {
  TAVRIN_RETURN_IF_ERROR(check_uuid(uuid));
  auto removed = mapper_->remove(uuid);
  if (!removed) return mapper_failure("remove failed: ", removed.error());
  return *removed;
}

Result<std::optional<UuidBytes>> BinaryIdMapperClass::get_uuid(
    uint32_t entity_int) const {
  TAVRIN_RETURN_IF_ERROR(refuse_if_u64("getUuid", "getUuidBig"));
  // The mapper answers this direction with a plain optional, so there is no failure to prefix,
  // unlike get_int.
  return mapper_->get_uuid(entity_int);
}

Result<std::optional<UuidBytes>> BinaryIdMapperClass::get_uuid_big(
    BigIntArg entity_int) const {
  auto i = non_negative(entity_int);
  if (!i) return i.error();
  return mapper_->get_uuid(*i);
}

Result<uint32_t> BinaryIdMapperClass::size() const {
  TAVRIN_RETURN_IF_ERROR(refuse_if_u64("size", "sizeBig"));
  // The count is cut to 32 bits, which is exact only because the line above has already turned U64
  // away.
  return narrow(mapper_->len());
}

Result<uint32_t> BinaryIdMapperClass::next_int() const {
  TAVRIN_RETURN_IF_ERROR(refuse_if_u64("nextInt", "nextIntBig"));
  // At the U32 ceiling the watermark stays at 2^32 - 1, which still fits.
  return narrow(mapper_->next_int());
}

Result<std::vector<uint32_t>> BinaryIdMapperClass::get_all_int_ids() const {
  if (u64())
    return Status::failed_precondition(
        "getAllIntIds is disabled in IdSpace::U64 mode \u2014 use the "
        "streaming iterator() API instead (returns BigInt batches)");
  const uint64_t live = mapper_->len();
  // The cap itself is allowed: 100000000 live mappings pass and 100000001 are refused. The test
  // stands before the reserve so that a refused call allocates no list.
  if (live > kAllIntIdsSoftCap)
    return Status::failed_precondition(
        "getAllIntIds: size " + std::to_string(live) + " exceeds soft cap " +
        std::to_string(kAllIntIdsSoftCap) +
        " \u2014 use the streaming iterator() API instead");
  std::vector<uint64_t> ints;
  // Sized by the live count to avoid regrowth. It is only a hint, so the list may still end up
  // longer or shorter if the mapper changes during the scan.
  ints.reserve(live);
  // The range is bounded by the watermark, not by the live count, since removals leave gaps. With
  // 10 ints minted and 7 removed, positions 0 to 9 are scanned to find the 3 live ones.
  mapper_->scan_live_ints(0, mapper_->next_int(), ints);
  // The scan fills 64-bit ints, so a narrowed copy is made while the first list still exists. At
  // the cap that is about 800 MB plus 400 MB at once.
  return std::vector<uint32_t>(ints.begin(), ints.end());
}

Result<std::vector<std::optional<UuidBytes>>>
BinaryIdMapperClass::ints_to_uuids_big(std::span<const BigIntArg> ints) const {
  std::vector<std::optional<UuidBytes>> out;
  out.reserve(ints.size());
  for (const BigIntArg& arg : ints) {
    auto i = non_negative(arg);
    // Drops the answers gathered so far. For the input 3, -1, 7 the answer for 3 is discarded and
    // 7 is not looked up.
    if (!i) return i.error();
    out.push_back(mapper_->get_uuid(*i));
  }
  return out;
}

// ---- Generations and pins

Result<std::unique_ptr<MapperPin>> BinaryIdMapperClass::pin(
    BigIntArg generation) {
  auto g = non_negative(generation);
  if (!g) return g.error();
  auto pinned = mapper_->pin(*g);
  if (!pinned)
    return mapper_failure("pin(" + std::to_string(*g) + ") failed: ",
                          pinned.error());
  // The pin moves to the heap and belongs to the caller, so it stays in force independently of
  // this method's locals.
  return std::make_unique<MapperPin>(std::move(*pinned));
}

Result<std::optional<uint32_t>> BinaryIdMapperClass::get_int_at_generation(
    std::span<const uint8_t> uuid, BigIntArg generation) const {
  TAVRIN_RETURN_IF_ERROR(
      refuse_if_u64("getIntAtGeneration", "getIntAtGenerationBig"));
  TAVRIN_RETURN_IF_ERROR(check_uuid(uuid));
  auto g = non_negative(generation);
  if (!g) return g.error();
  auto found = mapper_->get_int_at_generation(uuid, *g);
  if (!found)
    return mapper_failure("get_int_at_generation failed: ", found.error());
  return narrow(*found);
}

Result<std::optional<uint64_t>> BinaryIdMapperClass::get_int_at_generation_big(
    std::span<const uint8_t> uuid, BigIntArg generation) const {
  TAVRIN_RETURN_IF_ERROR(check_uuid(uuid));
  auto g = non_negative(generation);
  if (!g) return g.error();
  auto found = mapper_->get_int_at_generation(uuid, *g);
  if (!found)
    return mapper_failure("get_int_at_generation_big failed: ", found.error());
  return *found;
}

Result<std::optional<UuidBytes>> BinaryIdMapperClass::get_uuid_at_generation(
    uint32_t entity_int, BigIntArg generation) const {
  TAVRIN_RETURN_IF_ERROR(
      refuse_if_u64("getUuidAtGeneration", "getUuidAtGenerationBig"));
  // The generation is a BigInt in both forms; it is the entity int alone that makes this one a
  // number form.
  auto g = non_negative(generation);
  if (!g) return g.error();
  return mapper_->get_uuid_at_generation(entity_int, *g);
}

Result<std::optional<UuidBytes>>
BinaryIdMapperClass::get_uuid_at_generation_big(BigIntArg entity_int,
                                                BigIntArg generation) const {
  auto i = non_negative(entity_int);
  if (!i) return i.error();
  auto g = non_negative(generation);
  if (!g) return g.error();
  return mapper_->get_uuid_at_generation(*i, *g);
}

// ---- Housekeeping

BinaryIdMapperDiagnosticsRow BinaryIdMapperClass::diagnostics() const {
  BinaryIdMapperDiagnosticsRow row;
  const bool wide = u64();
  row.int_size = int_value_size(mapper_->id_space());
  // In U64 the two number fields keep their initial 0. Narrowing them instead would give a
  // plausible but wrong count, for example 5 for 2^32 + 5.
  if (!wide) {
    row.size = narrow(mapper_->len());
    row.next_int = narrow(mapper_->next_int());
  }
  row.size_big = mapper_->len();
  row.next_int_big = mapper_->next_int();
  row.id_space = wide ? "u64" : "u32";
  return row;
}

}  // namespace tavrin::id_mapping
