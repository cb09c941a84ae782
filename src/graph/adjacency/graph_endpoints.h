// The verb-endpoints backing of a graph index: each verb int's source int,
// target int and verb type, in memory or in the durable store of the index's
// directory.
//
// Interim: until the durable store is part of this tree, an in-memory
// backing with the same surface stands in, and opening the durable form
// is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "common/status.h"
#include "durable/file_system.h"

namespace tavrin::graph {

inline constexpr uint64_t kCurrentGeneration = UINT64_MAX;

struct VerbEndpoints {
  uint64_t source_int = 0;
  uint64_t target_int = 0;
  uint8_t verb_type = 0;
  bool operator==(const VerbEndpoints&) const = default;
};

class VerbEndpointsError {
 public:
  explicit VerbEndpointsError(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }

 private:
  std::string text_;
};

template <class T>
using VerbResult = Result<T, VerbEndpointsError>;

class VerbEndpointsBacking {
 public:
  static VerbEndpointsBacking new_in_memory() { return VerbEndpointsBacking(); }
  static VerbResult<VerbEndpointsBacking> open_shadow_page(durable::FileSystem&,
                                                           const std::string&) {
    return VerbEndpointsError("the durable verb-endpoints store is not built");
  }
  VerbEndpointsBacking(VerbEndpointsBacking&&) noexcept = default;

  std::optional<VerbEndpoints> get(uint64_t verb_int) const {
    std::lock_guard lock(memory_->mu);
    auto it = memory_->map.find(verb_int);
    if (it == memory_->map.end()) return std::nullopt;
    return it->second;
  }
  VerbResult<std::optional<VerbEndpoints>> get_at_generation(
      uint64_t verb_int, uint64_t generation) const {
    if (generation != kCurrentGeneration)
      return VerbEndpointsError("as-of read of generation " +
                                std::to_string(generation) +
                                " on an unversioned backing");
    return get(verb_int);
  }
  VerbResult<std::monostate> put(uint64_t verb_int, uint64_t source_int,
                                 uint64_t target_int, uint8_t verb_type,
                                 uint64_t) {
    std::lock_guard lock(memory_->mu);
    memory_->map.insert_or_assign(
        verb_int, VerbEndpoints{source_int, target_int, verb_type});
    return std::monostate{};
  }
  VerbResult<bool> remove(uint64_t verb_int, uint64_t) {
    std::lock_guard lock(memory_->mu);
    return memory_->map.erase(verb_int) > 0;
  }
  uint64_t count() const {
    std::lock_guard lock(memory_->mu);
    return memory_->map.size();
  }

 private:
  struct InMemory {
    mutable std::mutex mu;
    std::unordered_map<uint64_t, VerbEndpoints> map;
  };
  VerbEndpointsBacking() : memory_(std::make_unique<InMemory>()) {}
  std::unique_ptr<InMemory> memory_;
};

}  // namespace tavrin::graph
