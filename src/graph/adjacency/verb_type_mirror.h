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
  // The mirror of a membership whose tracked set and type unions are empty,
  // at `state_version`.
  static std::unique_ptr<VerbTypeMirror> empty(uint64_t state_version);

  // Takes one m.add(verb, type) made since this mirror's state: afterwards
  // the mirror answers as build(m) would, at m's state version. False (the
  // mirror then unusable) when the byte array would outgrow build()'s bound.
  // REQUIRES: m is the membership this mirror was made from, changed by
  // that one add only.
  bool take_add(const VerbMembership& m, uint64_t verb, uint32_t type);

  uint64_t state_version() const { return state_version_; }
  uint8_t at(uint64_t verb) const {
    return verb < bytes_.size() ? bytes_[verb] : kUntracked;
  }
  uint64_t memory_bytes() const { return bytes_.capacity(); }

 private:
  // Whether an array of `size` bytes stays within build()'s bound.
  static bool fits(uint64_t size, uint64_t tracked);

  uint64_t state_version_ = 0;
  std::vector<uint8_t> bytes_;
  // No int from here up is tracked or in a type union.
  uint64_t bound_ = 0;
};

}  // namespace tavrin::graph
