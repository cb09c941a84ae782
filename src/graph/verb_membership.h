// VerbMembership: which verbs of one graph generation count. It holds the
// set of tracked verb ints and, for each of the 127 verb types of the verb
// vocabulary (type_vocabulary.h), a count, the union of the verb ints added
// or tracked under the type, and the same per subtype text. The trees only
// accumulate adjacency; a membership is what adds, removals and tracking
// change to make a verb count or stop counting.
//
// Every set of one membership has the membership's id space: a U32
// membership cannot hold a verb int above 4294967295 (adding one fails with
// "verb-id posting list: " and the set's overflow text, before anything
// changes; asking for one answers no; removing one does nothing). Counts
// saturate at both ends. Subtype texts compare byte for byte; the empty
// subtype is never stored (operations given one skip the subtype fields).
// The fields hold what the operations below make of them, nothing stricter:
// a verb re-added under another type is in both type unions, track() counts
// once per call, clear() keeps the subtype fields.
//
// The "CVMB" blob (serialize/load) is the form in which the host keeps a
// membership between runs; its layout is docs/formats/verb_membership_blob.md.
//
// Not synchronised: a membership belongs to one generation, used by one
// thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/posting_list.h"
#include "common/id_space.h"
#include "common/status.h"
#include "graph/type_vocabulary.h"

namespace tavrin::graph {

class VerbMembership {
 public:
  using SubtypeBuckets = std::map<std::string, codecs::PostingList, std::less<>>;
  using SubtypeCounts = std::map<std::string, uint64_t, std::less<>>;

  // Empty: every set empty, every count 0, every map empty.
  explicit VerbMembership(IdSpace space);
  // Both sides of a move take fresh state versions.
  VerbMembership(VerbMembership&& other) noexcept;
  VerbMembership& operator=(VerbMembership&& other) noexcept;
  VerbMembership(const VerbMembership&) = delete;
  VerbMembership& operator=(const VerbMembership&) = delete;

  IdSpace id_space() const { return all_verbs_.id_space(); }

  // In every operation `type` is a verb type index below kVerbTypeCount
  // (callers map other indexes to the fallback first); another index is a
  // broken invariant and ends the process.

  // Tracks `verb` under `type`: the type count goes up only when the verb
  // was not tracked yet; the verb joins the type's union and, for a
  // non-empty `subtype`, add_to_subtype. Fails (overflow) before any change.
  Status add(uint64_t verb, uint32_t type, std::string_view subtype);
  // Adds `verb` to the subtype's bucket (created when missing); the
  // subtype's count goes up only when the verb was not in the bucket.
  Status add_to_subtype(uint64_t verb, uint32_t type, std::string_view subtype);
  // Untracks `verb`; nothing when `found` is false (the verb id had no int).
  // The type count goes down only when the verb was tracked; the verb leaves
  // the type's union either way. For a non-empty subtype the verb leaves its
  // bucket (a bucket left empty goes) and the subtype's count goes down by
  // one whether or not the verb was there (an entry at 1 or 0 goes).
  void remove(bool found, uint64_t verb, uint32_t type,
              std::string_view subtype);
  // Tracks `verb` under `type`, counting it on every call. Fails (overflow)
  // before any change.
  Status track(uint64_t verb, uint32_t type);
  // Adds `verb` to the subtype's bucket and counts it on every call.
  Status track_subtype(uint64_t verb, uint32_t type, std::string_view subtype);
  // Empties the tracked set and every type union, zeroes every type count;
  // the subtype buckets and counts stay.
  void clear();

  // The type count of the verb type named `name` (exact match); 0 for a
  // name outside the vocabulary, whatever the fallback type holds.
  uint64_t count_by_type_name(std::string_view name) const;
  // The first subtype of `type`, in ascending byte order, whose bucket holds
  // `verb`; nullopt when none does.
  std::optional<std::string> find_subtype(uint64_t verb, uint32_t type) const;

  // A process-wide unique stamp of the tracked set and type unions: any
  // change to them (add, remove, track, clear, load, a move) takes a new
  // one, so a copy derived from them is current while the stamp matches.
  uint64_t state_version() const { return state_version_; }

  // ---- Reads of the fields.
  const codecs::PostingList& all_verbs() const { return all_verbs_; }
  uint64_t type_count(uint32_t type) const { return per_type(type).count; }
  const codecs::PostingList& type_union(uint32_t type) const {
    return per_type(type).verbs;
  }
  const SubtypeBuckets& subtype_buckets(uint32_t type) const {
    return per_type(type).subtype_buckets;
  }
  const SubtypeCounts& subtype_counts(uint32_t type) const {
    return per_type(type).subtype_counts;
  }

  // ---- The blob (verb_membership_blob.cpp).

  // The membership as a "CVMB" blob; the membership does not change. Refuses
  // (invalid_argument) what the blob could not read back as it is: a
  // subtype longer than 65535 bytes or not UTF-8, a set of 4 GiB or more
  // serialised.
  Result<std::vector<uint8_t>> serialize() const;
  // Replaces the whole membership with the one `blob` holds, read in
  // `space` (the index's id space). The blob is parsed completely before
  // anything changes; on failure (corruption) the membership is as it was.
  // Texts, which the index shows behind "loadVerbMembership: ": "truncated
  // buffer", "bad magic", "unsupported version", "id-space mismatch —
  // rebuild required", "union type index out of range", "subtype bucket type
  // index out of range", "count type index out of range", "subtype count
  // type index out of range", "subtype key is not utf8", "subtype count key
  // is not utf8", "trailing bytes after final section". A set whose bytes do
  // not decode (after the roaring validator) loads as an empty set. When a
  // section names one entry twice the later one wins. Never reserves memory
  // for counts read from the blob.
  Status load(std::span<const uint8_t> blob, IdSpace space);

 private:
  struct PerType {
    uint64_t count = 0;
    codecs::PostingList verbs;
    SubtypeBuckets subtype_buckets;
    SubtypeCounts subtype_counts;
    explicit PerType(IdSpace space) : verbs(space) {}
  };

  PerType& per_type(uint32_t type);
  const PerType& per_type(uint32_t type) const;
  // The bucket of `subtype` under `per`, created empty when missing.
  codecs::PostingList& bucket(PerType& per, std::string_view subtype);

  void touch();

  codecs::PostingList all_verbs_;
  std::vector<PerType> types_;  // kVerbTypeCount entries
  uint64_t state_version_;
};

}  // namespace tavrin::graph
