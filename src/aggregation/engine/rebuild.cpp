#include "aggregation/engine/rebuild.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "aggregation/group/accumulate.h"
#include "aggregation/group_key/entity_projection.h"
#include "common/thread_pool.h"

namespace tavrin::aggregation {

using codecs::JsonDocument;
using Node = JsonDocument::Node;

namespace {

void add_entities(const AggregateDefinition& def, const SourceWhere& where,
                  const JsonDocument& doc, const Node* first, const Node* last,
                  const Clock& clock, GroupMap& groups) {
  EntityProjection projection;
  for (const Node* n = first; n != last; ++n) {
    const DocView entity(doc, *n);
    if (!where.matches(entity)) continue;
    project_entity(entity, def, &projection);
    apply_change(def, groups, projection, ChangeOp::kAdd, nullptr,
                 clock.wall_ms(), nullptr);
  }
}

void merge_state(MetricState& a, const MetricState& b) {
  if (a.count > 0 && b.count > 0) {
    const double na = static_cast<double>(a.count);
    const double nb = static_cast<double>(b.count);
    const double delta = b.sum / nb - a.sum / na;
    a.m2 = a.m2 + b.m2 + delta * delta * na * nb / (na + nb);
  } else {
    a.m2 += b.m2;
  }
  a.count += b.count;
  a.sum += b.sum;
  a.min = std::min(a.min, b.min);
  a.max = std::max(a.max, b.max);
  a.value_counts.merge(b.value_counts);
}

// Merges group `from` into `into`, which has the same key.
void merge_group(AggregateGroup& into, const AggregateGroup& from) {
  for (const NamedMetric& m : from.metrics) {
    if (MetricState* state = into.find_metric(m.name))
      merge_state(*state, m.state);
    else
      into.metric(m.name) = m.state;
  }
  into.last_updated = std::max(into.last_updated, from.last_updated);
}

// What the first pass keeps of the counted entities of one chunk: each
// group key (entity, key number, text, hash) and each entity's metric values.
struct ChunkKeys {
  struct Key {
    uint32_t entity;  // position in the entities array
    uint32_t key;     // the entity's key number
    uint32_t text_begin;
    uint32_t text_size;
    uint64_t hash;
    uint32_t values;  // first of the entity's metric values
  };
  std::vector<Key> keys;
  std::string texts;  // the key texts back to back
  std::vector<std::optional<double>> values;
};

void collect_keys(const AggregateDefinition& def, const SourceWhere& where,
                  const JsonDocument& doc, const std::vector<Node>& elements,
                  size_t begin, size_t end, ChunkKeys* out) {
  EntityProjection p;
  for (size_t i = begin; i < end; ++i) {
    const DocView entity(doc, elements[i]);
    if (!where.matches(entity)) continue;
    project_entity(entity, def, &p);
    if (p.skip) continue;
    const size_t keys = group_key_count(p);
    if (keys == 0) continue;
    const auto values = static_cast<uint32_t>(out->values.size());
    out->values.insert(out->values.end(), p.metric_values.begin(),
                       p.metric_values.end());
    for (size_t k = 0; k < keys; ++k) {
      const size_t text_begin = out->texts.size();
      group_key_at(p, def, k, &out->texts, nullptr);
      const std::string_view text(out->texts.data() + text_begin,
                                  out->texts.size() - text_begin);
      out->keys.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(k),
                           static_cast<uint32_t>(text_begin),
                           static_cast<uint32_t>(text.size()),
                           std::hash<std::string_view>{}(text), values});
    }
  }
}

// One group as the chunked build makes it: the chunks merged so far, and
// the state of the chunk being read (`chunk`), built from empty.
struct GroupBuild {
  std::optional<AggregateGroup> merged;
  AggregateGroup chunk_state;
  size_t chunk = 0;

  // Folds the chunk's state into the merged group, as merging that
  // chunk's map would, and starts an empty state for the next chunk.
  void finish_chunk(const AggregateDefinition& def) {
    if (!merged) {
      merged = std::move(chunk_state);
      chunk_state = new_group(merged->key, def.metrics, 0);
      return;
    }
    merge_group(*merged, chunk_state);
    for (NamedMetric& m : chunk_state.metrics) {
      ValueCounts kept = std::move(m.state.value_counts);
      kept.clear();  // keeps its storage for the next chunk
      m.state = MetricState();
      m.state.value_counts = std::move(kept);
    }
    chunk_state.last_updated = 0;
  }
};

}  // namespace

void merge_groups(GroupMap& into, GroupMap&& from) {
  for (auto& [text, group] : from) {
    auto it = into.find(text);
    if (it == into.end())
      into.try_emplace(text, std::move(group));
    else
      merge_group(it->second, group);
  }
}

// Entities of 1000 or more: the result is that of building a map per chunk
// of 1024 and merging the maps in chunk order. Instead of one map per chunk
// (a copy of nearly every group in each chunk when groups are many), the
// first pass keys every entity on the pool, then each partition of the key
// texts (by hash) follows its groups through the chunks in order on the
// pool: a group's state for the current chunk is built from empty and
// merged into the group when the next chunk that reaches it comes. Each
// group sees the same additions and merges in the same order, whatever the
// pool's size.
GroupMap build_groups(const AggregateDefinition& def, const SourceWhere& where,
                      const JsonDocument& doc, Node entities,
                      const Clock& clock) {
  const std::vector<Node> elements = child_nodes(doc, entities);
  GroupMap groups;
  if (elements.size() < kParallelFrom) {
    add_entities(def, where, doc, elements.data(),
                 elements.data() + elements.size(), clock, groups);
    return groups;
  }

  const size_t chunks = (elements.size() + kChunkEntities - 1) / kChunkEntities;
  std::vector<ChunkKeys> keyed(chunks);
  parallel_for(0, chunks, 1, [&](size_t lo, size_t hi) {
    for (size_t c = lo; c < hi; ++c)
      collect_keys(def, where, doc, elements, c * kChunkEntities,
                   std::min(elements.size(), (c + 1) * kChunkEntities),
                   &keyed[c]);
  });

  constexpr size_t kPartitions = 64;
  std::vector<FlatTextMap<GroupBuild>> built(kPartitions);
  parallel_for(0, kPartitions, 1, [&](size_t lo, size_t hi) {
    EntityProjection p;
    for (size_t part = lo; part < hi; ++part) {
      FlatTextMap<GroupBuild>& mine = built[part];
      for (size_t c = 0; c < chunks; ++c) {
        const ChunkKeys& chunk = keyed[c];
        for (const ChunkKeys::Key& k : chunk.keys) {
          if (k.hash % kPartitions != part) continue;
          const std::string_view text(chunk.texts.data() + k.text_begin,
                                      k.text_size);
          auto [it, added] = mine.try_emplace(text);
          GroupBuild& g = it->second;
          if (added) {
            // The key of a new group, from its first entity.
            project_entity(DocView(doc, elements[k.entity]), def, &p);
            GroupKey key;
            group_key_at(p, def, k.key, nullptr, &key);
            g.chunk_state = new_group(std::move(key), def.metrics, 0);
            g.chunk = c;
          } else if (g.chunk != c) {
            g.finish_chunk(def);
            g.chunk = c;
          }
          add_entity(g.chunk_state, def.metrics,
                     std::span(chunk.values).subspan(k.values,
                                                     def.metrics.size()));
          g.chunk_state.last_updated = clock.wall_ms();
        }
      }
      for (auto& [text, g] : mine) g.finish_chunk(def);
    }
  });

  size_t total = 0;
  for (const auto& part : built) total += part.size();
  groups.reserve(total);
  for (auto& part : built)
    for (auto& [text, g] : part) groups.try_emplace(text, std::move(*g.merged));
  return groups;
}

}  // namespace tavrin::aggregation
