// PassBuild: what a maintenance pass hands to its store's build of the new
// base, off the store's lock. A store's build request extends it with what
// its own build needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "durable/file_system.h"
#include "durable/shadow_store/flat_snapshot.h"

namespace tavrin::durable::shadow_store {

template <class Base>
struct PassBuild {
  durable::FileSystem* fs = nullptr;
  std::string store_dir;  // for the lines written
  std::string path;       // the new base: <dir>/base-(G+1).<ext>
  const Base* old_base = nullptr;
  const FlatSnapshot* snapshot = nullptr;  // sorted
  std::chrono::nanoseconds pass_start{0};  // monotonic
  uint64_t delta_before = 0;  // the delta log's write offset at admission
  // The mid-build pin check: the smallest pinned generation when it blocks
  // the fold, else nullopt. A build asks it before its first step and then
  // at intervals of its own.
  std::function<std::optional<uint64_t>()> pin_check;
};

}  // namespace tavrin::durable::shadow_store
