/*
 * Opens table readers from buffers or mapped files and shares them, keyed by the digest of the
 * table body. Buffers are hashed first and looked up by that hash; files are looked up by their
 * stat identity, which leads to a digest and from there to the reader. A miss opens the table
 * outside the lock and then inserts it, which first evicts idle readers to make room. The recency
 * queue, the reader map, the path map and the byte total describe the same set of readers and
 * change together under the mutex.
 */
#include "metadata_index/lsm/reader_cache.h"

#include <algorithm>
#include <cerrno>

#include "common/saturating.h"

namespace tavrin::metadata_index::lsm {
namespace {

std::string num(uint64_t v) { return std::to_string(v); }

}  // namespace

Result<PathKey> mmap_path_key(durable::FileSystem& fs,
                              const std::string& path) {
  auto info = fs.stat(path);
  if (!info)
    return info.error().with_prefix("mmap_path_key: stat(" + path + "): ");
  // A missing file arrives as a successful stat with exists unset, so it is turned into ENOENT
  // here for callers to see as an error.
  if (!info->exists)
    return Status::from_errno(ENOENT).with_prefix("mmap_path_key: stat(" +
                                                  path + "): ");
  return PathKey{info->id.device, info->id.inode, info->size, info->mtime_seconds,
                 info->mtime_nanoseconds};
}

// The fixed overhead makes each charge at least 352 bytes, so even a reader with no bloom filter
// and no owned buffer counts against the budget.
uint64_t LsmReaderCache::charged_bytes(const LsmSstableReader& reader) {
  uint64_t c = kReaderOverhead;
  if (reader.bloom() != nullptr) c += reader.bloom()->bits().size();
  return c + reader.owned_bytes();
}

// Removes one idle reader per round, oldest first, until total plus incoming fits. With a budget
// of 100, a total of 90 and 30 incoming, 20 must go; if all readers are pinned, that 20 is
// recorded as the overshoot. The caller gets no refusal: the newcomer is inserted even when it
// does not fit.
void LsmReaderCache::evict_to_fit(uint64_t incoming) {
  for (;;) {
    const uint64_t wanted = saturating_add(total_bytes_, incoming);
    if (wanted <= budget_) {
      pinned_overshoot_ = 0;
      return;
    }
    if (order_.empty()) return;
    // A use count of 1 means only the map holds the reader. The count cannot rise meanwhile,
    // because the cache hands out its references under the same mutex.
    auto victim = std::find_if(order_.begin(), order_.end(),
                               [&](const Sha256Digest& d) {
                                 auto it = readers_.find(d);
                                 return it != readers_.end() &&
                                        it->second.reader.use_count() == 1;
                               });
    if (victim == order_.end()) {
      pinned_overshoot_ = saturating_sub(wanted, budget_);
      pinned_overshoot_high_water_ =
          std::max(pinned_overshoot_high_water_, pinned_overshoot_);
      return;
    }
    // Copied because remove_locked erases the queue element that victim points to, yet goes on
    // using the digest afterwards.
    const Sha256Digest digest = *victim;
    remove_locked(digest);
  }
}

// Drops only the cache's own reference; a reader held elsewhere lives on until its last holder
// lets go. The digest must not refer to an element of the containers changed here.
void LsmReaderCache::remove_locked(const Sha256Digest& digest) {
  auto q = std::find(order_.begin(), order_.end(), digest);
  if (q != order_.end()) order_.erase(q);
  auto it = readers_.find(digest);
  if (it != readers_.end()) {
    // Subtracts the charge stored at insertion rather than computing it again, so the total loses
    // exactly what this entry added.
    total_bytes_ = saturating_sub(total_bytes_, it->second.charged);
    readers_.erase(it);
  }
  // Several paths can name one digest, for example two files with identical bodies, so the whole
  // path map is searched.
  std::erase_if(paths_, [&](const auto& p) { return p.second == digest; });
}

void LsmReaderCache::touch(const Sha256Digest& digest) {
  auto q = std::find(order_.begin(), order_.end(), digest);
  if (q == order_.end()) return;
  order_.erase(q);
  order_.push_back(digest);
}

// Files the reader under its header's digest and returns the one to use, which is the cached
// reader if another with that digest got in first. The path is recorded in both cases, so the next
// open of that file is a hit.
std::shared_ptr<LsmSstableReader> LsmReaderCache::insert_locked(
    std::shared_ptr<LsmSstableReader> reader, const PathKey* path_key) {
  const Sha256Digest digest = reader->header().body_digest;
  auto existing = readers_.find(digest);
  if (existing != readers_.end()) {
    touch(digest);
    if (path_key) paths_[*path_key] = digest;
    return existing->second.reader;
  }
  const uint64_t charged = charged_bytes(*reader);
  // Runs before the newcomer's charge joins total_bytes_, since evict_to_fit adds the incoming
  // bytes itself and would otherwise count them twice.
  evict_to_fit(charged);
  readers_.emplace(digest, Entry{reader, charged});
  order_.push_back(digest);
  if (path_key) paths_[*path_key] = digest;
  total_bytes_ = saturating_add(total_bytes_, charged);
  return reader;
}

Result<std::shared_ptr<const ReaderList>> LsmReaderCache::get_or_open(
    std::span<const std::span<const uint8_t>> buffers) {
  // The list holds a reference to each reader found so far, so making room for a later buffer
  // cannot evict an earlier one. If a later buffer fails, the list is dropped but readers already
  // inserted stay cached.
  auto out = std::make_shared<ReaderList>();
  out->reserve(buffers.size());
  for (std::span<const uint8_t> buffer : buffers) {
    if (buffer.size() < kTableHeaderSize)
      return Status::corruption(
          "LsmReaderCache::get_or_open: buffer smaller than LSM header (" +
          num(buffer.size()) + " < " + num(kTableHeaderSize) + ")");
    auto header = parse_header(buffer);
    if (!header) return header.error();
    const auto geometry = table_geometry(*header);
    if (!geometry || geometry->end > buffer.size())
      return Status::corruption(
          "LsmReaderCache::get_or_open: buffer truncated (" +
          num(buffer.size()) + " < " +
          num(geometry ? geometry->end : UINT64_MAX) + ")");
    // Bytes after the table's end are cut off here, so they are neither hashed nor copied into the
    // reader.
    const std::span<const uint8_t> table = buffer.first(geometry->end);

    uint64_t budget;
    {
      MutexLock lock(&mutex_);
      budget = budget_;
    }
    // Reached only after resize_budget: 40 MiB allowed gives a 10 MiB budget, below the 16 MiB
    // limit. This path leaves the hit, miss and hash counters alone.
    if (budget < kPassThroughBelow) {
      auto reader = LsmSstableReader::open(
          std::make_shared<const std::vector<uint8_t>>(table.begin(),
                                                       table.end()),
          false, "<buffer>");
      if (!reader) return reader.error();
      if ((*reader)->header().id_space != id_space_)
        return Status::invalid_argument(
            std::string("LsmReaderCache::get_or_open (passthrough): id_space ") +
            id_space_name((*reader)->header().id_space) + " != engine " +
            id_space_name(id_space_));
      out->push_back(std::move(*reader));
      continue;
    }

    // The hash covers everything after the header, up to the table's end. Comparing it with the
    // header's claim before the lookup means a damaged buffer can neither hit nor enter the cache.
    const Sha256Digest prehash = sha256(table.subspan(kTableHeaderSize));
    sha256_walks_.fetch_add(1, std::memory_order_relaxed);
    if (prehash != header->body_digest)
      return Status::corruption(
          "LsmReaderCache::get_or_open: header sha256 does not match body "
          "(header claims " +
          sha256_to_hex(header->body_digest) + "; body hashes to " +
          sha256_to_hex(prehash) + "). Reject before cache update.");
    {
      MutexLock lock(&mutex_);
      auto it = readers_.find(prehash);
      if (it != readers_.end()) {
        const auto& cached = it->second.reader;
        if (cached->header().body_digest != prehash)
          return Status::corruption(
              "LsmReaderCache::get_or_open: cache invariant violated — entry "
              "SHA-256 " +
              sha256_to_hex(cached->header().body_digest) + " != body hash " +
              sha256_to_hex(prehash));
        if (cached->header().id_space != id_space_)
          return Status::invalid_argument(
              std::string("LsmReaderCache::get_or_open: id_space mismatch "
                          "(cached ") +
              id_space_name(cached->header().id_space) + ", engine " +
              id_space_name(id_space_) + ")");
        ++hits_;
        touch(prehash);
        out->push_back(cached);
        continue;
      }
      ++misses_;
    }
    // The lock has been released by now. The table bytes are copied into a vector of their own, so
    // the reader does not depend on the caller's buffer.
    auto reader = LsmSstableReader::open(
        std::make_shared<const std::vector<uint8_t>>(table.begin(),
                                                     table.end()),
        false, "<buffer>");
    if (!reader) return reader.error();
    open_invocations_.fetch_add(1, std::memory_order_relaxed);
    // insert_locked keys the entry by the reader's own header digest, so it has to equal the hash
    // used for the lookup above.
    if ((*reader)->header().body_digest != prehash)
      return Status::corruption(
          "LsmReaderCache::get_or_open: parser SHA-256 " +
          sha256_to_hex((*reader)->header().body_digest) +
          " != cache pre-hash " + sha256_to_hex(prehash));
    if ((*reader)->header().id_space != id_space_)
      return Status::invalid_argument(
          std::string("LsmReaderCache::get_or_open: parsed reader id_space ") +
          id_space_name((*reader)->header().id_space) + " != engine " +
          id_space_name(id_space_));
    MutexLock lock(&mutex_);
    out->push_back(insert_locked(std::move(*reader), nullptr));
  }
  return std::shared_ptr<const ReaderList>(std::move(out));
}

Result<std::shared_ptr<LsmSstableReader>> LsmReaderCache::get_or_open_mmap(
    const std::string& path) {
  return open_mapped(path, nullptr);
}

Result<std::shared_ptr<LsmSstableReader>>
LsmReaderCache::get_or_open_mmap_deferred(const std::string& path,
                                          const DeferredTableFacts& facts) {
  return open_mapped(path, &facts);
}

// Shared by both mapped opens; a null facts selects the eager one. The stat runs on every call,
// hit or miss, because a rewritten file is noticed only through its changed key.
Result<std::shared_ptr<LsmSstableReader>> LsmReaderCache::open_mapped(
    const std::string& path, const DeferredTableFacts* facts) {
  const std::string context =
      facts ? "LsmReaderCache::get_or_open_mmap_deferred: "
           : "LsmReaderCache::get_or_open_mmap: ";
  auto key = mmap_path_key(fs_, path);
  if (!key) return key.error();
  {
    MutexLock lock(&mutex_);
    auto p = paths_.find(*key);
    if (p != paths_.end()) {
      auto it = readers_.find(p->second);
      if (it != readers_.end()) {
        const auto& cached = it->second.reader;
        if (cached->header().id_space != id_space_)
          return Status::invalid_argument(
              context + "cached reader id_space " +
              id_space_name(cached->header().id_space) + " != engine " +
              id_space_name(id_space_));
        ++hits_;
        touch(p->second);
        return cached;
      }
      // A path whose digest no longer has a reader is forgotten, and the call continues as a miss.
      paths_.erase(p);
    }
    ++misses_;
  }
  auto reader = facts ? LsmSstableReader::open_mmap_deferred(fs_, path, *facts)
                     : LsmSstableReader::open_mmap(fs_, path);
  if (!reader) return reader.error();
  // Only the eager open hashes the body, so a deferred one adds to the open count but not to the
  // hash count.
  if (!facts) sha256_walks_.fetch_add(1, std::memory_order_relaxed);
  open_invocations_.fetch_add(1, std::memory_order_relaxed);
  // Checked before insertion, so a table of another id space never takes up room in the cache.
  if ((*reader)->header().id_space != id_space_)
    return Status::invalid_argument(
        context + "parsed reader id_space " +
        id_space_name((*reader)->header().id_space) + " != engine " +
        id_space_name(id_space_));
  MutexLock lock(&mutex_);
  return insert_locked(std::move(*reader), &*key);
}

void LsmReaderCache::resize_budget(uint64_t allowed) {
  MutexLock lock(&mutex_);
  // For example, 400 MiB allowed gives a 100 MiB budget, while 2^40 bytes or more gives the
  // initial 64 MiB.
  budget_ = allowed < (uint64_t{1} << 40) ? allowed / 4 : kInitialBudget;
  // With nothing incoming, this evicts down to the new budget and brings the overshoot figure up
  // to date if readers remain.
  evict_to_fit(0);
}

// The key comes from a fresh stat, so this must be called while the file still exists unchanged;
// after a removal or rewrite the old key cannot be found.
void LsmReaderCache::evict_by_path(const std::string& path) {
  auto key = mmap_path_key(fs_, path);
  if (!key) return;
  MutexLock lock(&mutex_);
  auto p = paths_.find(*key);
  if (p == paths_.end()) return;
  // Copied before the erase, which destroys the digest p points to. remove_locked then also drops
  // other paths with the same digest.
  const Sha256Digest digest = p->second;
  paths_.erase(p);
  remove_locked(digest);
}

// Readers still held by callers stay usable, but the cache no longer knows them, so opening their
// tables again is a miss.
void LsmReaderCache::clear() {
  MutexLock lock(&mutex_);
  order_.clear();
  readers_.clear();
  paths_.clear();
  total_bytes_ = 0;
  pinned_overshoot_ = 0;
}

LsmReaderCache::Counters LsmReaderCache::counters() const {
  MutexLock lock(&mutex_);
  Counters c;
  c.readers = readers_.size();
  c.total_bytes = total_bytes_;
  c.budget = budget_;
  c.pinned_overshoot = pinned_overshoot_;
  c.pinned_overshoot_high_water = pinned_overshoot_high_water_;
  c.hits = hits_;
  c.misses = misses_;
  // These two are atomics because they are raised outside the mutex, so they may run slightly
  // ahead of the other figures in the same snapshot.
  c.sha256_walks = sha256_walks_.load(std::memory_order_relaxed);
  c.open_invocations = open_invocations_.load(std::memory_order_relaxed);
  return c;
}

uint64_t LsmReaderCache::total_bytes() const {
  MutexLock lock(&mutex_);
  return total_bytes_;
}

}  // namespace tavrin::metadata_index::lsm
