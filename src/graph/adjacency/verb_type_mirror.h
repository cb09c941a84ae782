// VerbTypeMirror: one byte per verb int saying whether a membership tracks
// the verb and which single type union holds it, so a walk checks a verb
// with one load instead of a bitmap probe per type. Built from a membership
// and valid only while its state_version() is the one it was built from.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "graph/verb_membership.h"

namespace tavrin::graph {

class VerbTypeMirror {
 public:
  // What a verb's byte says.
  static constexpr uint8_t kUntracked = 0;
  static constexpr uint8_t kNoUnion = 0xFE;  // tracked, no type union holds it
  static constexpr uint8_t kSeveral = 0xFF;  // tracked, in two unions or more
  // Otherwise the byte is type + 1 of the one union holding the verb.

  // The mirror of `m`, or null when its largest verb int would make the
  // byte array more than about four bytes per tracked verb.
  static std::unique_ptr<VerbTypeMirror> build(const VerbMembership& m);

  uint64_t state_version() const { return state_version_; }
  uint8_t at(uint64_t verb) const {
    return verb < bytes_.size() ? bytes_[verb] : kUntracked;
  }
  uint64_t memory_bytes() const { return bytes_.capacity(); }

 private:
  uint64_t state_version_ = 0;
  std::vector<uint8_t> bytes_;
};

}  // namespace tavrin::graph
