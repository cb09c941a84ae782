// The consistency scan: every uuid_to_int entry checked against its
// int_to_uuid slot (forward), every live int_to_uuid slot against
// uuid_to_int (reverse), with the pairs that a stop between a write's two
// halves leaves (torn pairs) listed rather than refused.
#include <algorithm>

#include "id_mapping/mapper/binary_id_mapper.h"
#include "durable/shadow_store/store_files.h"

namespace tavrin::id_mapping {
namespace {

struct ForwardEntry {
  UuidBytes uuid;
  uint64_t entity_int;
};

// uuid_to_int's logical contents (base entries the delta does not shadow,
// then the delta's values), copied under its lock.
std::vector<ForwardEntry> collect_forward(const ShadowPageMmapKv& store,
                                          bool wide) {
  std::vector<ForwardEntry> out;
  out.reserve(store.approx_len());
  store.for_each_live(
      [&](ShadowPageMmapKv::Key key, std::span<const uint8_t> value) {
        ForwardEntry e;
        std::copy(key.begin(), key.end(), e.uuid.begin());
        e.entity_int = decode_int_value(wide, value);
        out.push_back(e);
      });
  return out;
}

// The base's slot capacity and the ints the delta makes live at or beyond
// it (ascending), read under the store's lock. Ints below the capacity are
// visited through the ordinary lookup; these are the only others that can
// be live, so the reverse pass need not walk every int below a watermark
// that a single record may have raised far.
struct ReverseRange {
  uint64_t capacity = 0;
  std::vector<uint64_t> beyond;
};

ReverseRange reverse_range(ShadowPageI2uStore& store) {
  ReverseRange range;
  auto state = store.lock_state();
  range.capacity = state->base->capacity_slots();
  state->delta.for_each([&](const I2uDeltaEntry& e) {
    if (e.live() && e.entity_int >= range.capacity)
      range.beyond.push_back(e.entity_int);
  });
  std::sort(range.beyond.begin(), range.beyond.end());
  return range;
}

}  // namespace

MapperResult<ConsistencyScan> BinaryIdMapper::consistency_scan() const {
  ConsistencyScan scan;
  const bool is_wide = wide();

  for (const ForwardEntry& e : collect_forward(*uuid_to_int_, is_wide)) {
    const uint64_t i = e.entity_int;
    if (auto slot = int_to_uuid_->get(i)) {
      if (*slot != e.uuid)
        return BinaryIdMapperError::inconsistency_at_open(
            "uuid_to_int says int=" + std::to_string(i) + " but int_to_uuid[" +
            std::to_string(i) + "] holds a different UUID");
      ++scan.forward;
      continue;
    }
    const std::optional<I2uValue> delta = int_to_uuid_->delta_entry(i);
    if (delta && delta->has_value())
      return BinaryIdMapperError::inconsistency_at_open(
          "int_to_uuid[" + std::to_string(i) +
          "] changed under the open-time scan — concurrent mutation during "
          "open");
    scan.torn.push_back(TornPair{
        delta ? TornKind::kRemoveLostUuidToInt : TornKind::kMintLostIntToUuid,
        i, e.uuid});
  }

  const uint64_t watermark = next_int();
  const ReverseRange range = reverse_range(*int_to_uuid_);
  auto check_reverse = [&](uint64_t i) -> MapperStatus {
    const std::optional<UuidBytes> slot = int_to_uuid_->get(i);
    if (!slot) return std::monostate{};
    auto mapped = get_int(*slot);
    if (!mapped) return std::move(mapped).error();
    if (*mapped) {
      if (**mapped != i)
        return BinaryIdMapperError::inconsistency_at_open(
            "int_to_uuid[" + std::to_string(i) +
            "] maps to a UUID whose uuid_to_int entry points to int=" +
            std::to_string(**mapped));
      ++scan.reverse;
      return std::monostate{};
    }
    const DeltaState state = uuid_to_int_->delta_state(*slot);
    if (state == DeltaState::kValue)
      return BinaryIdMapperError::inconsistency_at_open(
          "uuid_to_int entry for int_to_uuid[" + std::to_string(i) +
          "]'s UUID changed under the open-time scan — concurrent mutation "
          "during open");
    scan.torn.push_back(TornPair{state == DeltaState::kTombstone
                                     ? TornKind::kRemoveLostIntToUuid
                                     : TornKind::kMintLostUuidToInt,
                                 i, *slot});
    return std::monostate{};
  };
  const uint64_t below_capacity = std::min(watermark, range.capacity);
  for (uint64_t i = 0; i < below_capacity; ++i)
    if (auto s = check_reverse(i); !s) return std::move(s).error();
  for (uint64_t i : range.beyond) {
    if (i >= watermark) break;
    if (auto s = check_reverse(i); !s) return std::move(s).error();
  }
  return scan;
}

}  // namespace tavrin::id_mapping
