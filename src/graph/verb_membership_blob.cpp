// The "CVMB" blob of a VerbMembership: docs/formats/verb_membership_blob.md.
#include <cstring>
#include <string>

#include "common/coding.h"
#include "common/text.h"
#include "graph/verb_membership.h"
#include "graph/verb_membership_format.h"

namespace tavrin::graph {
namespace {

// ---- Encoding

// Writes into a buffer sized beforehand.
class BlobWriter {
 public:
  // `size` must be the exact total that serialize() works out: the writes below do not check for
  // the end of the buffer, and finish() returns all of it.
  explicit BlobWriter(size_t size) : bytes_(size) {}
  void u8(uint8_t v) { bytes_[pos_++] = v; }
  void u16(uint16_t v) { store_u16(advance(2), v); }
  void u32(uint32_t v) { store_u32(advance(4), v); }
  void u64(uint64_t v) { store_u64(advance(8), v); }
  void text(std::string_view s) {
    std::memcpy(advance(s.size()), s.data(), s.size());
  }
  // A set: its u32 length, then its serialised form.
  void set(const codecs::PostingList& list) {
    // The length is cast to 32 bits below, so a set may come here only after set_bytes() has
    // accepted its size.
    const size_t n = list.serialized_size();
    u32(static_cast<uint32_t>(n));
    list.serialize_into(bytes_.data() + pos_);
    pos_ += n;
  }
  std::vector<uint8_t> finish() && { return std::move(bytes_); }

 private:
  uint8_t* advance(size_t n) {
    uint8_t* at = bytes_.data() + pos_;
    pos_ += n;
    return at;
  }
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

Status refuse(std::string text) {
  return Status::invalid_argument("verb membership blob: " + std::move(text));
}

// The bytes a set takes in an entry (length and form), or a refusal.
Result<size_t> set_bytes(const codecs::PostingList& list) {
  const size_t n = list.serialized_size();
  if (n > kMaxBitmapBytes)
    return refuse("a set of " + std::to_string(n) +
                  " serialised bytes exceeds the 4 GiB an entry can hold");
  // The 4 is the width of the length field: a set of 20 serialised bytes counts as 24.
  return 4 + n;
}

Status check_key(std::string_view key, uint32_t type) {
  // The key length is written as a u16; without this bound the cast would turn a length of 65536
  // into 0.
  if (key.size() > kMaxSubtypeKeyBytes)
    return refuse("subtype of " + std::to_string(key.size()) +
                  " bytes under verb type " + std::to_string(type) +
                  " exceeds the 65535 bytes an entry can hold");
  // load() refuses a blob with a key that is not UTF-8, so such a key is stopped here instead of
  // being written.
  if (!is_valid_utf8(key))
    return refuse("subtype under verb type " + std::to_string(type) +
                  " is not UTF-8: " + debug_quote(utf8_lossy(key)));
  return Status::ok();
}

// ---- Decoding

// Reads fields from the front of the blob; a field reaching past the end is
// "truncated buffer". Never allocates from a length it reads.
class BlobReader {
 public:
  explicit BlobReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool at_end() const { return pos_ == bytes_.size(); }
  Result<std::span<const uint8_t>> take(size_t n) {
    // Compared by subtraction because pos_ + n could wrap for a huge n. pos_ never passes the end,
    // so the difference cannot go below zero.
    if (n > bytes_.size() - pos_) return Status::corruption("truncated buffer");
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  Result<uint8_t> u8() {
    auto b = take(1);
    if (!b) return b.error();
    return (*b)[0];
  }
  Result<uint16_t> u16() {
    auto b = take(2);
    if (!b) return b.error();
    return load_u16(b->data());
  }
  Result<uint32_t> u32() {
    auto b = take(4);
    if (!b) return b.error();
    return load_u32(b->data());
  }
  Result<uint64_t> u64() {
    auto b = take(8);
    if (!b) return b.error();
    return load_u64(b->data());
  }
  // A set: its u32 length, then that many bytes read in `space` (bytes that
  // do not pass the roaring validator give an empty set).
  Result<codecs::PostingList> set(IdSpace space) {
    auto n = u32();
    if (!n) return n.error();
    auto b = take(*n);
    if (!b) return b.error();
    return codecs::PostingList::from_bytes(space, *b);
  }
  // A type index byte; `out_of_range` when it is past the vocabulary.
  Result<uint32_t> type(const char* out_of_range) {
    auto t = u8();
    if (!t) return t.error();
    if (*t >= kVerbTypeCount) return Status::corruption(out_of_range);
    return uint32_t{*t};
  }
  // A subtype key: u16 length and UTF-8 bytes.
  Result<std::string> key(const char* not_utf8) {
    auto n = u16();
    if (!n) return n.error();
    auto b = take(*n);
    if (!b) return b.error();
    // The view points into the blob. The string returned is a copy, made only once the bytes are
    // known to be there, and it outlives the blob.
    std::string_view text(reinterpret_cast<const char*>(b->data()), b->size());
    if (!is_valid_utf8(text)) return Status::corruption(not_utf8);
    return std::string(text);
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// Declares `var` with the value, or returns the error from the enclosing function. It expands to
// several statements and declares two names, so it must stand inside braces where a block is
// meant, and a name can be used once per scope.
#define TAVRIN_TRY_ASSIGN(var, expr)    \
  auto var##_r = (expr);                \
  if (!var##_r) return var##_r.error(); \
  auto var = std::move(var##_r).value()

}  // namespace

Result<std::vector<uint8_t>> VerbMembership::serialize() const {
  // Sizes and refusals first, so that the bytes are written once.
  size_t size = kVerbMembershipHeadSize - 4 + 1 + 4 + 1 + 4;
  {
    // The head size above has 4 taken off because set_bytes() brings its own length field; the
    // added 1 + 4 + 1 + 4 are the entry counts in front of the four sections written below.
    auto n = set_bytes(all_verbs_);
    if (!n) return n.error();
    size += *n;
  }
  uint32_t unions = 0, counts = 0;
  // These are 64 bits wide so that the limit test below can see a total past UINT32_MAX before it
  // is cast.
  uint64_t buckets = 0, subtype_counts = 0;
  for (uint32_t t = 0; t < kVerbTypeCount; ++t) {
    const PerType& per = types_[t];
    // Empty unions, zero counts and empty buckets are left out. The writing loops must skip
    // exactly the same entries, or the buffer size and the section counts would no longer match
    // the bytes.
    if (!per.verbs.is_empty()) {
      auto n = set_bytes(per.verbs);
      if (!n) return n.error();
      size += 1 + *n;
      ++unions;
    }
    if (per.count != 0) {
      size += 1 + 8;
      ++counts;
    }
    for (const auto& [key, verbs] : per.subtype_buckets) {
      if (verbs.is_empty()) continue;
      if (Status s = check_key(key, t); !s.is_ok()) return s;
      auto n = set_bytes(verbs);
      if (!n) return n.error();
      // Type byte, key length, key, then the set: the key "ab" with a 20-byte set takes 1 + 2 + 2
      // + 24 = 29 bytes.
      size += 1 + 2 + key.size() + *n;
      ++buckets;
    }
    for (const auto& [key, count] : per.subtype_counts) {
      if (count == 0) continue;
      if (Status s = check_key(key, t); !s.is_ok()) return s;
      size += 1 + 2 + key.size() + 8;
      ++subtype_counts;
    }
  }
  if (buckets > UINT32_MAX || subtype_counts > UINT32_MAX)
    return refuse("more than 4294967295 subtype entries");

  BlobWriter out(size);
  for (uint8_t b : kVerbMembershipMagic) out.u8(b);
  out.u8(kVerbMembershipVersion);
  out.u8(static_cast<uint8_t>(id_space()));
  out.set(all_verbs_);

  // Fits in a byte, as there is at most one union per verb type and the vocabulary has 127 types.
  out.u8(static_cast<uint8_t>(unions));
  for (uint32_t t = 0; t < kVerbTypeCount; ++t) {
    if (types_[t].verbs.is_empty()) continue;
    out.u8(static_cast<uint8_t>(t));
    out.set(types_[t].verbs);
  }
  out.u32(static_cast<uint32_t>(buckets));
  for (uint32_t t = 0; t < kVerbTypeCount; ++t) {
    for (const auto& [key, verbs] : types_[t].subtype_buckets) {
      if (verbs.is_empty()) continue;
      out.u8(static_cast<uint8_t>(t));
      out.u16(static_cast<uint16_t>(key.size()));
      out.text(key);
      out.set(verbs);
    }
  }
  out.u8(static_cast<uint8_t>(counts));
  for (uint32_t t = 0; t < kVerbTypeCount; ++t) {
    if (types_[t].count == 0) continue;
    out.u8(static_cast<uint8_t>(t));
    out.u64(types_[t].count);
  }
  out.u32(static_cast<uint32_t>(subtype_counts));
  for (uint32_t t = 0; t < kVerbTypeCount; ++t) {
    for (const auto& [key, count] : types_[t].subtype_counts) {
      if (count == 0) continue;
      out.u8(static_cast<uint8_t>(t));
      out.u16(static_cast<uint16_t>(key.size()));
      out.text(key);
      out.u64(count);
    }
  }
  return std::move(out).finish();
}

Status VerbMembership::load(std::span<const uint8_t> blob, IdSpace space) {
  BlobReader in(blob);
  {
    TAVRIN_TRY_ASSIGN(magic, in.take(4));
    if (std::memcmp(magic.data(), kVerbMembershipMagic, 4) != 0)
      return Status::corruption("bad magic");
    TAVRIN_TRY_ASSIGN(version, in.u8());
    if (version != kVerbMembershipVersion)
      return Status::corruption("unsupported version");
    TAVRIN_TRY_ASSIGN(tag, in.u8());
    // Tested before the first set is read, since the sets are decoded in `space`.
    if (tag != static_cast<uint8_t>(space))
      return Status::corruption("id-space mismatch \u2014 rebuild required");
  }
  // A local object, which the early returns inside the macro simply drop.
  VerbMembership parsed(space);
  {
    TAVRIN_TRY_ASSIGN(all, in.set(space));
    parsed.all_verbs_ = std::move(all);
  }
  TAVRIN_TRY_ASSIGN(unions, in.u8());
  for (uint32_t i = 0; i < unions; ++i) {
    TAVRIN_TRY_ASSIGN(t, in.type("union type index out of range"));
    TAVRIN_TRY_ASSIGN(verbs, in.set(space));
    parsed.types_[t].verbs = std::move(verbs);
  }
  TAVRIN_TRY_ASSIGN(buckets, in.u32());
  // A count larger than the data ends in "truncated buffer": each round takes at least 7 bytes
  // (type 1, key length 2, set length 4), so the size of the blob bounds the loop.
  for (uint32_t i = 0; i < buckets; ++i) {
    TAVRIN_TRY_ASSIGN(t, in.type("subtype bucket type index out of range"));
    TAVRIN_TRY_ASSIGN(key, in.key("subtype key is not utf8"));
    TAVRIN_TRY_ASSIGN(verbs, in.set(space));
    // insert_or_assign lets a repeated type and key replace the earlier set; emplace would keep
    // the first one.
    parsed.types_[t].subtype_buckets.insert_or_assign(std::move(key),
                                                      std::move(verbs));
  }
  TAVRIN_TRY_ASSIGN(counts, in.u8());
  for (uint32_t i = 0; i < counts; ++i) {
    TAVRIN_TRY_ASSIGN(t, in.type("count type index out of range"));
    TAVRIN_TRY_ASSIGN(count, in.u64());
    // Taken as written and not compared with the size of the union, which can differ from it, for
    // example after repeated track() calls.
    parsed.types_[t].count = count;
  }
  TAVRIN_TRY_ASSIGN(subtype_counts, in.u32());
  for (uint32_t i = 0; i < subtype_counts; ++i) {
    TAVRIN_TRY_ASSIGN(t, in.type("subtype count type index out of range"));
    TAVRIN_TRY_ASSIGN(key, in.key("subtype count key is not utf8"));
    TAVRIN_TRY_ASSIGN(count, in.u64());
    parsed.types_[t].subtype_counts.insert_or_assign(std::move(key), count);
  }
  // The last check that can fail, so it has to come before the move that replaces the membership.
  if (!in.at_end())
    return Status::corruption("trailing bytes after final section");
  *this = std::move(parsed);
  // The move assignment has already taken a new state version, so no touch() is needed here.
  return Status::ok();
}

#undef TAVRIN_TRY_ASSIGN

}  // namespace tavrin::graph
