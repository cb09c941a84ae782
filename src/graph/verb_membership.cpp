/*
 * Keeps the sets and counts that say which verbs are counted, per type and per subtype. add() and
 * remove() look at the tracked set first, so repeating a call leaves the type count alone, while
 * track() and track_subtype() count on each call. Operations that change the tracked set or a
 * union, clear() and moves included, take a new stamp from one process-wide counter; the
 * subtype-only operations do not. A type index passes check_type() before it is used on types_.
 */
#include "graph/verb_membership.h"

#include <atomic>
#include <string>

#include "common/fatal.h"
#include "common/saturating.h"

namespace tavrin::graph {
namespace {

Status overflow(const codecs::PostingListStatus& status) {
  return Status::invalid_argument("verb-id posting list: " + status.message());
}

// The overflow a set of `space` would report for `verb`, checked before a
// bucket is created for it.
Status check_fits(IdSpace space, uint64_t verb) {
  if (space == IdSpace::kU32 && verb > UINT32_MAX)
    return overflow(codecs::PostingListError::overflow_u32(verb));
  return Status::ok();
}

// Callers map other indexes to the fallback type before they get here.
void check_type(uint32_t type) {
  if (type >= kVerbTypeCount)
    fatal("verb membership: verb type index " + std::to_string(type) +
          " out of range");
}

void increment(uint64_t& count) { count = saturating_add(count, 1); }
void decrement(uint64_t& count) {
  if (count > 0) --count;
}

// One counter serves all memberships, so two of them do not get the same stamp. Relaxed order
// suffices, as only distinctness matters.
std::atomic<uint64_t> g_next_state_version{1};

uint64_t next_state_version() {
  return g_next_state_version.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

VerbMembership::VerbMembership(IdSpace space)
    : all_verbs_(space), state_version_(next_state_version()) {
  types_.reserve(kVerbTypeCount);
  for (uint32_t t = 0; t < kVerbTypeCount; ++t) types_.emplace_back(space);
}

VerbMembership::VerbMembership(VerbMembership&& other) noexcept
    : all_verbs_(std::move(other.all_verbs_)),
      types_(std::move(other.types_)),
      state_version_(next_state_version()) {
  // The moved-from side has given up its sets, so a copy derived from them under its old stamp
  // must stop matching.
  other.touch();
}

VerbMembership& VerbMembership::operator=(VerbMembership&& other) noexcept {
  all_verbs_ = std::move(other.all_verbs_);
  types_ = std::move(other.types_);
  touch();
  other.touch();
  return *this;
}

void VerbMembership::touch() { state_version_ = next_state_version(); }

VerbMembership::PerType& VerbMembership::per_type(uint32_t type) {
  check_type(type);
  return types_[type];
}

const VerbMembership::PerType& VerbMembership::per_type(uint32_t type) const {
  check_type(type);
  return types_[type];
}

codecs::PostingList& VerbMembership::bucket(PerType& per,
                                         std::string_view subtype) {
  auto it = per.subtype_buckets.find(subtype);
  if (it == per.subtype_buckets.end())
    it = per.subtype_buckets
             .emplace(std::string(subtype), codecs::PostingList(id_space()))
             .first;
  return it->second;
}

Status VerbMembership::add(uint64_t verb, uint32_t type,
                           std::string_view subtype) {
  PerType& per = per_type(type);
  const bool present = all_verbs_.contains(verb);
  if (auto s = all_verbs_.add(verb); !s.is_ok()) return overflow(s);
  touch();
  if (!present) increment(per.count);
  // Cannot fail: the id space is the one all_verbs just took the verb in.
  (void)per.verbs.add(verb);
  if (subtype.empty()) return Status::ok();
  // The width check in there cannot fail, since all_verbs_ has already accepted the verb; an add()
  // that fails has therefore changed nothing.
  return add_to_subtype(verb, type, subtype);
}

Status VerbMembership::add_to_subtype(uint64_t verb, uint32_t type,
                                      std::string_view subtype) {
  PerType& per = per_type(type);
  if (subtype.empty()) return Status::ok();
  auto existing = per.subtype_buckets.find(subtype);
  const bool in_bucket =
      existing != per.subtype_buckets.end() && existing->second.contains(verb);
  if (in_bucket) return Status::ok();
  // An overflow must not leave a new empty bucket behind.
  if (Status s = check_fits(id_space(), verb); !s.is_ok()) return s;
  (void)bucket(per, subtype).add(verb);
  // A new entry starts at 0 and becomes 1; an existing one keeps its value and goes up. touch() is
  // not called, because the state version covers only the tracked set and the type unions.
  auto [count, inserted] =
      per.subtype_counts.try_emplace(std::string(subtype), 0);
  increment(count->second);
  return Status::ok();
}

void VerbMembership::remove(bool found, uint64_t verb, uint32_t type,
                            std::string_view subtype) {
  if (!found) return;
  PerType& per = per_type(type);
  const bool present = all_verbs_.contains(verb);
  all_verbs_.remove(verb);
  touch();
  // The count of the type passed in goes down, whichever type the verb was added under. After
  // adding verb 7 under type 1 and then under type 2, the counts are 1 and 0; removing it under
  // type 2 leaves both as they are, since decrement() stops at 0.
  if (present) decrement(per.count);
  per.verbs.remove(verb);
  if (subtype.empty()) return;
  if (auto it = per.subtype_buckets.find(subtype);
      it != per.subtype_buckets.end()) {
    it->second.remove(verb);
    if (it->second.is_empty()) per.subtype_buckets.erase(it);
  }
  if (auto it = per.subtype_counts.find(subtype);
      it != per.subtype_counts.end()) {
    // An entry at 1 is erased rather than kept at 0. An entry at 0, which load() can bring in,
    // must not be decremented, as the unsigned count would wrap.
    if (it->second <= 1) {
      per.subtype_counts.erase(it);
    } else {
      --it->second;
    }
  }
}

Status VerbMembership::track(uint64_t verb, uint32_t type) {
  PerType& per = per_type(type);
  if (auto s = all_verbs_.add(verb); !s.is_ok()) return overflow(s);
  touch();
  // There is no presence test here: two track() calls for one verb give a count of 2 and one union
  // member, and remove() then takes off 1 only once.
  increment(per.count);
  (void)per.verbs.add(verb);
  return Status::ok();
}

Status VerbMembership::track_subtype(uint64_t verb, uint32_t type,
                                     std::string_view subtype) {
  PerType& per = per_type(type);
  if (subtype.empty()) return Status::ok();
  if (Status s = check_fits(id_space(), verb); !s.is_ok()) return s;
  (void)bucket(per, subtype).add(verb);
  auto [count, inserted] =
      per.subtype_counts.try_emplace(std::string(subtype), 0);
  increment(count->second);
  return Status::ok();
}

void VerbMembership::clear() {
  touch();
  // id_space() reads all_verbs_, so the new set must keep the old width for the unions rebuilt
  // after it.
  all_verbs_ = codecs::PostingList(id_space());
  for (PerType& per : types_) {
    per.count = 0;
    per.verbs = codecs::PostingList(id_space());
  }
}

uint64_t VerbMembership::count_by_type_name(std::string_view name) const {
  auto type = type_index(Vocabulary::kVerb, name);
  return type ? per_type(*type).count : 0;
}

std::optional<std::string> VerbMembership::find_subtype(uint64_t verb,
                                                        uint32_t type) const {
  for (const auto& [subtype, verbs] : per_type(type).subtype_buckets)
    if (verbs.contains(verb)) return subtype;
  return std::nullopt;
}

}  // namespace tavrin::graph
