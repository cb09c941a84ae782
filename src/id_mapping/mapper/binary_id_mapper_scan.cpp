// The consistency scan: every uuid_to_int entry checked against its
// int_to_uuid slot (forward), every live int_to_uuid slot against
// uuid_to_int (reverse), with the pairs that a stop between a write's two
// halves leaves (torn pairs) listed rather than refused.
#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "common/thread_pool.h"
#include "durable/shadow_store/store_files.h"
#include "id_mapping/mapper/binary_id_mapper.h"

namespace tavrin::id_mapping {
namespace {

// What one chunk of a pass found: its agreeing entries, its torn pairs in
// order, and the first inconsistency, which ends the chunk.
struct ChunkFindings {
  uint64_t agreeing = 0;
  std::vector<TornPair> torn;
  std::optional<BinaryIdMapperError> error;
};

// Chunks taken in order, as one sequential pass would have found them: the
// first chunk's error ends the pass (no later chunk's finding counts).
MapperStatus merge_findings(std::vector<ChunkFindings>& chunks,
                            uint64_t* agreeing, std::vector<TornPair>* torn) {
  for (ChunkFindings& c : chunks) {
    if (c.error) return std::move(*c.error);
    *agreeing += c.agreeing;
    torn->insert(torn->end(), c.torn.begin(), c.torn.end());
  }
  return std::monostate{};
}

// Lookups hinted to the stores together before they are made.
constexpr size_t kProbeBlock = 16;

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
  // The delta's dense run hands its ints over in order: often no sort.
  if (!std::is_sorted(range.beyond.begin(), range.beyond.end()))
    std::sort(range.beyond.begin(), range.beyond.end());
  return range;
}

// One bit per int below a bound, set from several threads at once.
class AgreeingInts {
 public:
  explicit AgreeingInts(size_t bound)
      : bound_(bound),
        words_(std::make_unique<std::atomic<uint64_t>[]>((bound + 63) / 64)) {}
  void mark(uint64_t i) {
    if (i < bound_)
      words_[i >> 6].fetch_or(uint64_t{1} << (i & 63),
                              std::memory_order_relaxed);
  }
  bool marked(uint64_t i) const {
    return i < bound_ &&
           (words_[i >> 6].load(std::memory_order_relaxed) >> (i & 63)) & 1;
  }

 private:
  size_t bound_;
  std::unique_ptr<std::atomic<uint64_t>[]> words_;
};

}  // namespace

// Both passes run on the shared pool in chunks, each chunk's findings kept
// apart and merged in chunk order, so the result (counts, torn pairs in
// order, the first inconsistency) is the sequential one.
MapperResult<ConsistencyScan> BinaryIdMapper::consistency_scan() const {
  ConsistencyScan scan;
  const bool is_wide = wide();
  const uint64_t watermark = next_int();
  const ReverseRange range = reverse_range(*int_to_uuid_);
  const size_t below_capacity =
      static_cast<size_t>(std::min(watermark, range.capacity));
  // The ints whose pair the forward pass found whole: int_to_uuid[i] live
  // with the UUID whose uuid_to_int entry is i. The reverse check of such a
  // slot cannot fail, so the reverse pass counts it as agreeing without
  // looking it up again. One bit per int below the watermark, unless a far
  // record raised the watermark beyond the ints the reverse pass visits.
  const size_t visited = below_capacity + range.beyond.size();
  AgreeingInts agreed(watermark / 64 <= visited + 4096
                          ? static_cast<size_t>(watermark)
                          : below_capacity);

  // Entries are checked in blocks: the lookups of a block are hinted to
  // the stores first, so that their cache misses overlap instead of
  // queuing one behind the other.
  struct ForwardChunk {
    ChunkFindings findings;
    std::vector<std::pair<UuidBytes, uint64_t>> block;
  };
  auto check_forward = [&](ForwardChunk& chunk) {
    ChunkFindings& c = chunk.findings;
    uint64_t ints[kProbeBlock];
    std::optional<UuidBytes> slots[kProbeBlock];
    for (size_t j = 0; j < chunk.block.size(); ++j)
      ints[j] = chunk.block[j].second;
    int_to_uuid_->get_many(std::span(ints, chunk.block.size()), slots);
    for (size_t j = 0; j < chunk.block.size(); ++j) {
      const auto& [key, i] = chunk.block[j];
      if (c.error) break;
      if (const std::optional<UuidBytes>& slot = slots[j]) {
        if (!std::equal(slot->begin(), slot->end(), key.begin())) {
          c.error = BinaryIdMapperError::inconsistency_at_open(
              "uuid_to_int says int=" + std::to_string(i) +
              " but int_to_uuid[" + std::to_string(i) +
              "] holds a different UUID");
          break;
        }
        ++c.agreeing;
        agreed.mark(i);
        continue;
      }
      const std::optional<I2uValue> delta = int_to_uuid_->delta_entry(i);
      if (delta && delta->has_value()) {
        c.error = BinaryIdMapperError::inconsistency_at_open(
            "int_to_uuid[" + std::to_string(i) +
            "] changed under the open-time scan — concurrent mutation "
            "during open");
        break;
      }
      c.torn.push_back(TornPair{delta ? TornKind::kRemoveLostUuidToInt
                                      : TornKind::kMintLostIntToUuid,
                                i, key});
    }
    chunk.block.clear();
  };
  std::vector<ForwardChunk> forward_chunks;
  uuid_to_int_->for_each_live_chunked(
      [&](size_t chunks) { forward_chunks.resize(chunks); },
      [&](size_t k, ShadowPageMmapKv::Key key, std::span<const uint8_t> value) {
        ForwardChunk& chunk = forward_chunks[k];
        if (chunk.findings.error) return;
        UuidBytes copy;
        std::copy(key.begin(), key.end(), copy.begin());
        chunk.block.emplace_back(copy, decode_int_value(is_wide, value));
        if (chunk.block.size() == kProbeBlock) check_forward(chunk);
      });
  std::vector<ChunkFindings> forward;
  forward.reserve(forward_chunks.size());
  for (ForwardChunk& chunk : forward_chunks) {
    if (!chunk.findings.error) check_forward(chunk);  // the chunk's last block
    forward.push_back(std::move(chunk.findings));
  }
  if (auto s = merge_findings(forward, &scan.forward, &scan.torn); !s)
    return std::move(s).error();

  auto check_reverse = [&](uint64_t i, const std::optional<UuidBytes>& slot,
                           ChunkFindings& c) {
    if (!slot) return;
    auto mapped = get_int(*slot);
    if (!mapped) {
      c.error = std::move(mapped).error();
      return;
    }
    if (*mapped) {
      if (**mapped != i) {
        c.error = BinaryIdMapperError::inconsistency_at_open(
            "int_to_uuid[" + std::to_string(i) +
            "] maps to a UUID whose uuid_to_int entry points to int=" +
            std::to_string(**mapped));
        return;
      }
      ++c.agreeing;
      return;
    }
    const DeltaState state = uuid_to_int_->delta_state(*slot);
    if (state == DeltaState::kValue) {
      c.error = BinaryIdMapperError::inconsistency_at_open(
          "uuid_to_int entry for int_to_uuid[" + std::to_string(i) +
          "]'s UUID changed under the open-time scan — concurrent mutation "
          "during open");
      return;
    }
    c.torn.push_back(TornPair{state == DeltaState::kTombstone
                                  ? TornKind::kRemoveLostIntToUuid
                                  : TornKind::kMintLostUuidToInt,
                              i, *slot});
  };
  // Ints below the base's capacity, then those the delta holds beyond it
  // (ascending) that lie below the watermark: one sequence of chunks.
  const size_t beyond = static_cast<size_t>(
      std::lower_bound(range.beyond.begin(), range.beyond.end(), watermark) -
      range.beyond.begin());
  constexpr size_t kGrain = 16384;
  std::vector<ChunkFindings> reverse(
      chunk_count(below_capacity + beyond, kGrain));
  parallel_chunks(
      below_capacity + beyond, kGrain, [&](size_t k, size_t lo, size_t hi) {
        ChunkFindings& c = reverse[k];
        uint64_t ints[kProbeBlock];
        std::optional<UuidBytes> slots[kProbeBlock];
        UuidBytes uuids[kProbeBlock];
        for (size_t n = lo; n < hi && !c.error;) {
          size_t count = 0;
          for (; n < hi && count < kProbeBlock; ++n) {
            const uint64_t i =
                n < below_capacity ? n : range.beyond[n - below_capacity];
            if (agreed.marked(i)) {
              ++c.agreeing;
              continue;
            }
            ints[count++] = i;
          }
          int_to_uuid_->get_many(std::span(ints, count), slots);
          size_t live = 0;
          for (size_t j = 0; j < count; ++j)
            if (slots[j]) uuids[live++] = *slots[j];
          uuid_to_int_->prefetch(std::span(uuids, live));
          for (size_t j = 0; j < count && !c.error; ++j)
            check_reverse(ints[j], slots[j], c);
        }
      });
  if (auto s = merge_findings(reverse, &scan.reverse, &scan.torn); !s)
    return std::move(s).error();
  return scan;
}

}  // namespace tavrin::id_mapping
