/*
 * Opens a table held in memory or mapped from a file and answers key searches on it. The open
 * functions all end in open_source, which checks the header and the length, then either hashes the
 * body at once or, when deferred, leaves that to verify_body. find_entry runs the stages of a
 * lookup from cheap to costly: key range, body verification, bloom filter, binary search; lookup
 * then decodes the payload of the hit. The index-based methods and the searches do not verify the
 * body themselves, so their callers must do it first on a deferred reader. Searches depend on the
 * directory being sorted by compare_keys, and the views returned point into bytes the reader keeps
 * alive.
 */
#include "metadata_index/lsm/table_reader.h"

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "codecs/roaring_portable.h"
#include "common/coding.h"
#include "common/format_head.h"
#include "common/sha256.h"
#include "common/text.h"

namespace tavrin::metadata_index::lsm {

const char kTableCureText[] =
    "Cure: repairIndex({ rebuild: ['metadata'] }) rebuilds this generation's "
    "metadata from canonical; the file itself cannot be repaired in place.";

namespace {


// Folds A to Z only, independent of locale. It lets a hex digest match whichever case its letters
// were written in.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Both ends are inclusive, and the pair is compared as a whole, field first. In a range from (a,
// m) to (c, b) the key (b, z) may be held, though z sorts after b.
bool TableKeyRange::may_hold(std::string_view field,
                             std::string_view value) const {
  return compare_keys(field, value, min_field, min_value) >= 0 &&
         compare_keys(field, value, max_field, max_value) <= 0;
}

// A key text does not say which colon separates field from value, so the range takes the widest
// reading. "a:b:c" as the minimum becomes (a, b:c) and as the maximum (a:b, c). The result can be
// wider than the table's true range, which costs a needless search but does not hide a key.
std::optional<TableKeyRange> TableKeyRange::from_key_texts(
    std::string_view min_key, std::string_view max_key) {
  // Of the splits of a text at its colons, the one at the first colon has
  // the shortest field, a prefix of every other split's field, so it orders
  // first; the one at the last colon orders last.
  const size_t lo = min_key.find(':');
  const size_t hi = max_key.rfind(':');
  if (lo == std::string_view::npos || hi == std::string_view::npos)
    return std::nullopt;
  TableKeyRange r;
  r.min_field = min_key.substr(0, lo);
  r.min_value = min_key.substr(lo + 1);
  r.max_field = max_key.substr(0, hi);
  r.max_value = max_key.substr(hi + 1);
  return r;
}

Result<std::shared_ptr<LsmSstableReader>> LsmSstableReader::open(
    std::shared_ptr<const std::vector<uint8_t>> bytes, bool deferred,
    std::string name, const DeferredTableFacts* facts) {
  // Taken before `bytes` is moved from in the call below. The vector itself does not move, and the
  // reader's share of it keeps the view valid. `bytes` must not be null.
  std::span<const uint8_t> view(*bytes);
  return open_source(std::move(bytes), nullptr, view, deferred,
                     std::move(name), facts);
}

// `bytes` must lie within `owned` or `region`, whichever the caller passes; the reader takes that
// one over to keep the memory alive. `facts` is given for a deferred open from a manifest and is
// read only during this call.
Result<std::shared_ptr<LsmSstableReader>> LsmSstableReader::open_source(
    std::shared_ptr<const std::vector<uint8_t>> owned,
    std::unique_ptr<durable::MappedRegion> region,
    std::span<const uint8_t> bytes, bool deferred, std::string name,
    const DeferredTableFacts* facts) {
  auto header = parse_header(bytes);
  if (!header) return header.error();
  const std::optional<TableGeometry> geometry = table_geometry(*header);
  // Later slicing by geometry offsets rests on this check. A longer buffer is accepted here.
  if (!geometry || geometry->end > bytes.size())
    return Status::corruption(
        "LsmSstableReader::open: buffer truncated (" + std::to_string(bytes.size()) +
        " < " + std::to_string(geometry ? geometry->end : UINT64_MAX) + ")");
  // Compares two claims, without hashing anything. Once verify_body has matched the body to the
  // header's digest, the body is thereby tied to the manifest as well.
  if (facts != nullptr &&
      !equal_ignoring_ascii_case(sha256_to_hex(header->body_digest),
                                 facts->sha256))
    return Status::corruption(
        "LsmSstableReader::open_mmap_deferred(" + name +
        "): the file header claims SHA-256 " +
        sha256_to_hex(header->body_digest) + " but the manifest entry claims " +
        facts->sha256 + ". The file at this path is not the file the manifest " +
        "sealed. " + kTableCureText);

  std::shared_ptr<LsmSstableReader> reader(new LsmSstableReader());
  reader->owned_ = std::move(owned);
  reader->region_ = std::move(region);
  // Drops bytes after the last section, so that neither the hash nor a section can include them.
  reader->bytes_ = bytes.first(geometry->end);
  reader->header_ = *header;
  reader->geometry_ = *geometry;
  reader->name_ = std::make_shared<const std::string>(std::move(name));

  // An eager open returns no reader unless the body matches, so fences sampled from a damaged body
  // are discarded with it. A deferred open skips this block and builds no fences here, which
  // leaves its searches to run over the whole directory.
  if (!deferred) {
    // Before the hash, which gives back the pages it read: the sampled
    // entries' pages are then read once.
    reader->fences_ = reader->build_fences();
    const Sha256Digest computed = reader->body_sha256();
    if (computed != header->body_digest)
      return Status::corruption(
          "LsmSstableReader::open: SHA-256 mismatch (file corrupt or "
          "truncated). Stored " +
          sha256_to_hex(header->body_digest) + " vs computed " +
          sha256_to_hex(computed) + ".");
    // Relaxed order is enough, as no other thread can see this reader yet.
    reader->state_.store(State::kVerified, std::memory_order_relaxed);
    reader->hashed_bytes_.store(geometry->end - kTableHeaderSize,
                                std::memory_order_relaxed);
    reader->first_hash_label_ = "eager-open";
  }

  auto bloom = parse_bloom_section(
      reader->section(geometry->bloom_offset, header->bloom_size));
  if (!bloom) return bloom.error();
  // A section that is missing or declares zero bits leaves bloom_ unset, and find_entry then goes
  // straight to the binary search. For a deferred reader these bits are not yet verified, which is
  // why find_entry verifies the body before asking the filter.
  if (*bloom && (*bloom)->num_bits > 0) {
    auto view = durable::BloomFilterView::over(
        (*bloom)->bits, (*bloom)->num_bits, (*bloom)->num_hashes);
    if (!view) return view.error();
    reader->bloom_ = *view;
  }

  // Using the manifest's keys avoids reading the first and last records at open. If either text
  // has no colon the range stays unset; there is no second try with the directory.
  if (facts != nullptr && !facts->min_key.empty() && !facts->max_key.empty())
    reader->key_range_ =
        TableKeyRange::from_key_texts(facts->min_key, facts->max_key);
  else
    reader->key_range_ = reader->directory_key_range();
  return reader;
}

// A sparse in-memory sample of the sorted keys. The first steps of a search compare against it
// instead of touching directory and key pages spread over the table.
struct LsmSstableReader::SearchFences {
  // Fence k is entry k * kFenceStride: its field, an index into `fields`
  // (runs of one field share it), and its value within `values`.
  struct Fence {
    uint32_t field;
    // Offsets rather than views, because `values` reallocates while it grows. 32 bits suffice,
    // since build_fences gives up before the string passes that size.
    uint32_t value_at;
    uint32_t value_len;
  };
  std::vector<std::string> fields;
  std::string values;
  std::vector<Fence> fences;
};

// Defined here, where SearchFences is complete, because deleting one through a unique_ptr needs
// the full type.
LsmSstableReader::~LsmSstableReader() = default;

// Samples the first entry of each stretch of kFenceStride entries. A null result is not an error:
// searches then cover the whole directory, and a key that cannot be read is reported when a probe
// reaches it.
std::unique_ptr<const LsmSstableReader::SearchFences>
LsmSstableReader::build_fences() const {
  const uint64_t count = header_.entry_count;
  if (count <= kFenceStride) return nullptr;  // one stretch already
  auto out = std::make_unique<SearchFences>();
  // Rounds up the number of stretches. Were the stride 64, 130 entries would give 129 / 64 + 1 = 3
  // fences, at entries 0, 64 and 128.
  out->fences.reserve(static_cast<size_t>((count - 1) / kFenceStride + 1));
  for (uint64_t i = 0; i < count; i += kFenceStride) {
    const std::optional<KeyBytes> key = key_in_place(i);
    if (!key || out->values.size() + key->value.size() > UINT32_MAX)
      return nullptr;
    // Looking at the last field alone is enough to share it, because sorted keys put equal fields
    // next to each other.
    if (out->fields.empty() || out->fields.back() != key->field)
      out->fields.emplace_back(key->field);
    out->fences.push_back({static_cast<uint32_t>(out->fields.size() - 1),
                           static_cast<uint32_t>(out->values.size()),
                           static_cast<uint32_t>(key->value.size())});
    // Appended after the fence is recorded, so that value_at is the size before the append, where
    // this value starts.
    out->values.append(key->value);
  }
  return out;
}

// Narrows the search to the stretch where the first entry not below the key must lie, both
// returned bounds included. Were the stride 64 with 130 entries, a key above entry 64 and not
// above entry 128 would give j = 2 and the bounds 65 and 128; a key above all three fences would
// give 129 and 130. Requires fences_ to be set.
std::pair<uint64_t, uint64_t> LsmSstableReader::fenced_bounds(
    std::string_view field, std::string_view value) const {
  const SearchFences& f = *fences_;
  const auto first_not_below = std::partition_point(
      f.fences.begin(), f.fences.end(), [&](const SearchFences::Fence& fence) {
        return compare_keys(f.fields[fence.field],
                            std::string_view(f.values).substr(fence.value_at,
                                                              fence.value_len),
                            field, value) < 0;
      });
  const uint64_t j = static_cast<uint64_t>(first_not_below - f.fences.begin());
  // Fence j - 1 is below the key and fence j (or the end) is not.
  if (j == 0) return {0, 0};
  const uint64_t hi = j == f.fences.size()
                          ? header_.entry_count
                          : j * kFenceStride;
  return {(j - 1) * kFenceStride + 1, hi};
}

// The directory is sorted, so its first and last records bound all keys. The parts are copied into
// strings. A record that cannot be read gives no range instead of failing the open, and the error
// surfaces when a later read needs that record.
std::optional<TableKeyRange> LsmSstableReader::directory_key_range() const {
  if (header_.entry_count == 0) return std::nullopt;
  auto first = read_directory_entry_at(0);
  auto last = read_directory_entry_at(header_.entry_count - 1);
  if (!first || !last) return std::nullopt;
  auto a = key_bytes(*first);
  auto b = key_bytes(*last);
  if (!a || !b) return std::nullopt;
  return TableKeyRange{std::string(a->field), std::string(a->value),
                       std::string(b->field), std::string(b->value)};
}

Result<std::shared_ptr<LsmSstableReader>> LsmSstableReader::open_mmap(
    durable::FileSystem& fs, const std::string& path) {
  const std::string where = "LsmSstableReader::open_mmap(" + path + "): ";
  auto file = fs.open(path, durable::OpenMode::kReadOnly);
  if (!file) return file.error().with_prefix(where + "open: ");
  auto size = (*file)->size();
  if (!size) return size.error().with_prefix(where + "stat: ");
  // A zero-length mmap is refused, so an empty file is mapped with length 1. The span below still
  // has length 0, and the file fails in parse_header as too small.
  auto region = (*file)->map(0, std::max<uint64_t>(*size, 1), false);
  if (!region) return region.error().with_prefix(where + "mmap: ");
  (*region)->advise_sequential();
  std::span<const uint8_t> bytes(
      reinterpret_cast<const uint8_t*>((*region)->data()), *size);
  // The span stays valid across the move, which hands over ownership of the mapping without
  // changing its address.
  return open_source(nullptr, std::move(*region), bytes, false, path,
                     nullptr);
}

Result<std::shared_ptr<LsmSstableReader>> LsmSstableReader::open_mmap_deferred(
    durable::FileSystem& fs, const std::string& path,
    const DeferredTableFacts& facts) {
  const std::string where = "LsmSstableReader::open_mmap(" + path + "): ";
  auto file = fs.open(path, durable::OpenMode::kReadOnly);
  if (!file) return file.error().with_prefix(where + "open: ");
  auto size = (*file)->size();
  if (!size) return size.error().with_prefix(where + "stat: ");
  // Stands in for the hash at open time, at the cost of a size query. The match is exact, so a
  // file with extra bytes at the end is refused here, while open_mmap would ignore them.
  if (*size != facts.byte_size)
    return Status::corruption(
        "LsmSstableReader::open_mmap_deferred(" + path + "): the file is " +
        std::to_string(*size) + " bytes but the manifest sealed it at " +
        std::to_string(facts.byte_size) +
        " bytes. The bytes on disk are not the bytes the manifest names "
        "(truncated, replaced, or never fully written). " +
        kTableCureText);
  auto region = (*file)->map(0, std::max<uint64_t>(*size, 1), false);
  if (!region) return region.error().with_prefix(where + "mmap: ");
  (*region)->advise_sequential();
  std::span<const uint8_t> bytes(
      reinterpret_cast<const uint8_t*>((*region)->data()), *size);
  // Passing true postpones the hash, and passing the facts makes open_source compare the header's
  // digest with the manifest's.
  return open_source(nullptr, std::move(*region), bytes, true, path, &facts);
}

Sha256Digest LsmSstableReader::body_sha256() const {
  if (!region_) return sha256(bytes_.subspan(kTableHeaderSize));
  // A mapped table is hashed a piece at a time and each hashed piece's
  // pages are given back: verifying tables does not leave them all
  // resident. Reads fault back in only the pages they touch.
  constexpr size_t kPiece = size_t{8} << 20;
  Sha256 hash;
  // Starts at 0, not at the body, so that the header's page is given back with the first piece.
  size_t released = 0;
  for (size_t at = kTableHeaderSize; at < bytes_.size();) {
    // Pieces stop at multiples of 8 MiB from the table's start, which keeps the start of each
    // released range aligned. A 20 MiB table stops at 8, 16 and 20 MiB, and its first piece is 128
    // bytes short because the header is not hashed.
    const size_t stop = std::min(bytes_.size(), (at / kPiece + 1) * kPiece);
    hash.update(bytes_.subspan(at, stop - at));
    region_->release_pages(released, stop - released);
    released = stop;
    at = stop;
  }
  return hash.finish();
}

// Matches the body against the header's digest and records the outcome in state_, so that later
// calls return without hashing again. `label` names the read that caused the hash, and only the
// first one is kept. After a failure the stored message is returned to later callers.
Status LsmSstableReader::verify_body(std::string_view label) const {
  switch (state()) {
    case State::kVerified:
      return Status::ok();
    case State::kFailed: {
      MutexLock lock(&once_mutex_);
      if (failure_message_) return Status::corruption(*failure_message_);
      break;  // rebuilt below without the computed digest
    }
    case State::kPending:
      break;
  }
  std::string found = "(hashed on an earlier read)";
  if (state() == State::kPending) {
    const Sha256Digest computed = body_sha256();
    hashed_bytes_.fetch_add(bytes_.size() - kTableHeaderSize,
                            std::memory_order_relaxed);
    {
      MutexLock lock(&once_mutex_);
      if (!first_hash_label_) first_hash_label_ = std::string(label);
    }
    if (computed == header_.body_digest) {
      State expected = State::kPending;
      // Changes the state only from kPending, so a kFailed already recorded is not overwritten.
      state_.compare_exchange_strong(expected, State::kVerified,
                                     std::memory_order_acq_rel);
      return Status::ok();
    }
    found = sha256_to_hex(computed);
  }
  std::string message =
      "LsmSstableReader::verify_body(" + *name_ +
      "): SHA-256 mismatch — the body does not hash to the digest sealed in "
      "its own header. Expected " +
      sha256_to_hex(header_.body_digest) + ", found " + found +
      ". This SSTable is withheld from this read and from every later read "
      "on this instance, and the store withholds its next attestation rather "
      "than claiming coverage it cannot serve. " +
      kTableCureText;
  MutexLock lock(&once_mutex_);
  // The first message stays, so that later callers all see the same text. It is set before the
  // state and under the same lock, so a thread that sees kFailed and then takes the lock finds the
  // message present.
  if (!failure_message_) failure_message_ = message;
  state_.store(State::kFailed, std::memory_order_release);
  return Status::corruption(*failure_message_);
}

Result<LsmDirectoryEntry> LsmSstableReader::read_directory_entry_at(
    uint64_t index) const {
  // The lsm:: qualifier is needed: inside the class the plain name finds this member and hides the
  // free function. The section is cut at the keys offset, so an index cannot reach into the keys.
  return lsm::read_directory_entry_at(
      section(geometry_.directory_offset,
              geometry_.keys_offset - geometry_.directory_offset),
      header_.entry_count, index);
}

// The views in the result point into the table's bytes and must not outlive the reader.
Result<KeyBytes> LsmSstableReader::key_bytes(
    const LsmDirectoryEntry& entry) const {
  auto key = entry_key_bytes(section(geometry_.keys_offset, header_.keys_size),
                             entry);
  if (!key)
    return Status::corruption(
        "LsmSstableReader(" + *name_ + "): key bytes " +
        std::to_string(entry.field_offset) + "+" + std::to_string(entry.field_len) + ", " +
        std::to_string(entry.value_offset) + "+" + std::to_string(entry.value_len) +
        " exceed the keys section (" + std::to_string(header_.keys_size) + ")");
  return *key;
}

// Decodes one entry's payload and pairs it with the given key. The field and value are taken as
// passed and are not compared with the entry's own key bytes. A bad payload range or framing is
// reported before invalid UTF-8.
Result<MaterializedEntry> LsmSstableReader::materialize_entry(
    const LsmDirectoryEntry& entry, std::string_view field,
    std::string_view value) const {
  // Checked before payload_offset is added to the section's start below, so that sum stays inside
  // the table.
  if (!range_within(entry.payload_offset, entry.payload_len,
                    header_.payload_size))
    return Status::corruption(
        "materialize_entry: payload range " + std::to_string(entry.payload_offset) +
        ".." + std::to_string(entry.payload_offset + entry.payload_len) +
        " exceeds payload section (" + std::to_string(header_.payload_size) + ")");
  auto parts = decode_payload(
      section(geometry_.payload_offset + entry.payload_offset,
              entry.payload_len));
  if (!parts) return parts.error();
  MaterializedEntry out;
  out.additions = PostingList::from_bytes(header_.id_space, parts->additions);
  out.deletions = PostingList::from_bytes(header_.id_space, parts->deletions);
  if (std::string e = utf8_error_text(field); !e.empty())
    return Status::corruption("materialize_entry: field utf-8: " + e);
  if (std::string e = utf8_error_text(value); !e.empty())
    return Status::corruption("materialize_entry: value utf-8: " + e);
  out.field = field;
  out.value = value;
  out.epoch = entry.epoch;
  out.tombstone = entry.tombstone();
  return out;
}

// Reads just the key of a record, building neither a full entry nor an error message, because
// searches do this on each probe. It must refuse whatever read_directory_entry_at and key_bytes
// refuse: if it were laxer, key_at would return keys from records those reject. Refusing more
// would only send key_at down the slower path.
std::optional<KeyBytes> LsmSstableReader::key_in_place(uint64_t index) const {
  const uint64_t at = geometry_.directory_offset + index * kDirectoryEntrySize;
  // The index is tested first, so a huge one that made `at` wrap is turned away before anything is
  // read.
  if (index >= header_.entry_count ||
      at + kDirectoryEntrySize > geometry_.keys_offset)
    return std::nullopt;
  const uint8_t* record = bytes_.data() + at;
  // The same test as check_directory_flags, written out to avoid building a Status; a newly
  // supported flag has to be added in both places.
  if ((load_u16(record + 36) & kEntryMustUnderstandFlags &
       ~kEntryFlagTombstone) != 0)
    return std::nullopt;
  const uint16_t field_len = load_u16(record);
  const uint16_t value_len = load_u16(record + 2);
  const uint32_t field_offset = load_u32(record + 4);
  const uint32_t value_offset = load_u32(record + 8);
  if (uint64_t{field_offset} + field_len > header_.keys_size ||
      uint64_t{value_offset} + value_len > header_.keys_size)
    return std::nullopt;
  const auto* keys =
      reinterpret_cast<const char*>(bytes_.data() + geometry_.keys_offset);
  return KeyBytes{{keys + field_offset, field_len},
                  {keys + value_offset, value_len}};
}

Result<KeyBytes> LsmSstableReader::key_at(uint64_t index) const {
  // Takes the fast path when it can. The slower reads below then serve mainly to produce the error
  // text for a record that was refused.
  if (auto key = key_in_place(index)) return *key;
  // Out of place: fails as a read of the whole record and its key does.
  auto entry = read_directory_entry_at(index);
  if (!entry) return entry.error();
  return key_bytes(*entry);
}

// Binary search for an exact key; a missing key is an empty optional, not an error. A key that
// cannot be read on the way ends the search with that error. Should a key occur twice, whichever
// copy is probed first is returned.
Result<std::optional<uint64_t>> LsmSstableReader::find(
    std::string_view field, std::string_view value) const {
  uint64_t lo = 0, hi = header_.entry_count;
  if (fences_ != nullptr) {
    // The key, if held, is within the fenced bounds, the upper one included.
    std::tie(lo, hi) = fenced_bounds(field, value);
    // fenced_bounds includes its upper end, but the loop below does not. Bounds of 65 and 128
    // become the range 65 to 129, so a key equal to the fence at 128 is still found. The clamp
    // covers an upper end that is already the entry count.
    hi = std::min(hi + 1, header_.entry_count);
  }
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    auto key = key_at(mid);
    if (!key) return key.error();
    const int c = compare_keys(key->field, key->value, field, value);
    if (c == 0) return std::optional<uint64_t>(mid);
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return std::optional<uint64_t>();
}

// Returns the first index at or after `from` whose key is not below the given one, or the entry
// count if there is none. Entries before `from` are not looked at, so a caller walking keys in
// ascending order can pass its last result.
Result<uint64_t> LsmSstableReader::lower_bound_from(std::string_view field,
                                                   std::string_view value,
                                                   uint64_t from) const {
  const uint64_t count = header_.entry_count;
  // Whether entry i's key is below (field, value).
  auto below = [&](uint64_t i) -> Result<bool> {
    auto key = key_at(i);
    if (!key) return key.error();
    return compare_keys(key->field, key->value, field, value) < 0;
  };
  // Gallop: [lo, hi) holds the answer once entry hi - 1 is not below, or
  // hi reached the end. From the first entry there is nothing to gallop
  // past: the whole directory is searched (or the stretch between the two
  // fences around the key), half the probes of a gallop to a key deep in
  // it.
  uint64_t lo = from, step = 1, hi = from == 0 ? count : from;
  if (from == 0 && fences_ != nullptr) {
    // No extra one is added to the upper bound as in find: that index is itself a possible answer,
    // returned when everything before it is below the key.
    std::tie(lo, hi) = fenced_bounds(field, value);
  } else {
    // Steps double while the probed entry is below the key. From 10 with the answer at 20, the
    // probes hit 10, 11, 13, 17 and 25; the last is not below, and the binary search finishes
    // between 18 and 25.
    while (hi < count) {
      auto b = below(hi);
      if (!b) return b.error();
      if (!*b) break;
      lo = hi + 1;
      // Comparing the remaining distance with the step, instead of adding first, keeps the sum
      // from passing the count or overflowing.
      hi = count - hi > step ? hi + step : count;
      step *= 2;
    }
  }
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    auto b = below(mid);
    if (!b) return b.error();
    if (*b)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Gives the raw additions bytes when they alone make up the entry's list, meaning the table holds
// 32-bit ids and the deletions are empty. An empty result is not an error but tells the caller to
// use materialize_entry. The tombstone flag is not consulted.
std::optional<std::span<const uint8_t>> LsmSstableReader::plain_additions(
    const LsmDirectoryEntry& entry) const {
  // Whatever does not decode here is left to materialize_entry, which
  // reports or reads it as it always has.
  if (header_.id_space != IdSpace::kU32 ||
      !range_within(entry.payload_offset, entry.payload_len,
                    header_.payload_size))
    return std::nullopt;
  auto parts = decode_payload(section(
      geometry_.payload_offset + entry.payload_offset, entry.payload_len));
  if (!parts) return std::nullopt;
  // A quick test for an empty deletions list. Other encodings of an empty list go through the
  // validation below, which accepts them only if they count zero members.
  if (codecs::starts_with_empty_32(parts->deletions)) return parts->additions;
  std::vector<uint64_t> none;  // a list of no members appends nothing
  auto deletions = codecs::append_validated_32(parts->deletions, 0, &none);
  if (!deletions || *deletions != 0) return std::nullopt;
  return parts->additions;
}

// Appends the additions straight to `out`, without building posting lists. False means the entry
// was not handled here, either because it is not plain, does not validate or has more than `limit`
// members, and the caller should fall back to materialize_entry.
bool LsmSstableReader::append_plain_additions(
    const LsmDirectoryEntry& entry, uint64_t limit,
    std::vector<uint64_t>* out) const {
  auto additions = plain_additions(entry);
  if (!additions) return false;
  // A list written with at most `limit` ints takes at most 16 bytes per
  // int and 16 more: a longer one is left to materialize_entry without
  // being validated here first.
  if (additions->size() > 16 && (additions->size() - 16) / 16 > limit)
    return false;
  auto members = codecs::append_validated_32(*additions, limit, out);
  return members && *members <= limit;
}

Result<std::optional<LsmSstableReader::EntryHit>> LsmSstableReader::find_entry(
    std::string_view field, std::string_view value, std::string_view label,
    const durable::BloomHashes* hashes) const {
  using Out = std::optional<EntryHit>;
  // Placed before the verification, so that a deferred table whose range excludes the key is never
  // hashed for it.
  if (!key_range_may_hold(field, value)) return Out();
  // Has to precede the filter and the search: a damaged bloom section could otherwise report a
  // held key as absent.
  TAVRIN_RETURN_IF_ERROR(verify_body(label));
  // Precomputed hashes must belong to this same field and value; with null the filter hashes the
  // pair itself. A negative answer is final, a positive one may be false and is settled by find.
  if (bloom_ && !(hashes ? bloom_->may_contain(*hashes)
                         : bloom_->may_contain_field_value(field, value)))
    return Out();
  auto index = find(field, value);
  if (!index) return index.error();
  if (!*index) return Out();
  // find reads only keys, so the full record is loaded here, once, for the entry that matched.
  auto entry = read_directory_entry_at(**index);
  if (!entry) return entry.error();
  auto key = key_bytes(*entry);
  if (!key) return key.error();
  return Out(EntryHit{*entry, *key});
}

// find_entry followed by materialize_entry. A tombstone comes back as an entry with its flag set,
// not as an absent key, so the caller can tell a deletion from a key this table does not hold.
Result<std::optional<MaterializedEntry>> LsmSstableReader::lookup(
    std::string_view field, std::string_view value, std::string_view label,
    const durable::BloomHashes* hashes) const {
  using Out = std::optional<MaterializedEntry>;
  auto hit = find_entry(field, value, label, hashes);
  if (!hit) return hit.error();
  if (!*hit) return Out();
  auto m = materialize_entry((*hit)->entry, (*hit)->key.field,
                             (*hit)->key.value);
  if (!m) return m.error();
  return Out(std::move(*m));
}

// Returns a copy made under the lock, since verify_body may be setting the label on another
// thread. Empty until the body has been hashed.
std::string LsmSstableReader::first_hash_label() const {
  MutexLock lock(&once_mutex_);
  return first_hash_label_.value_or("");
}

// Empty unless verify_body has recorded a failure. A mismatch during an eager open does not show
// up here, because that open returns an error and no reader.
std::string LsmSstableReader::failure_message() const {
  MutexLock lock(&once_mutex_);
  return failure_message_.value_or("");
}

}  // namespace tavrin::metadata_index::lsm
