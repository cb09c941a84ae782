/*
 * Forwards calls to a base file system after consulting the fault rules and, with power cuts on,
 * keeps a model of what a power loss would leave. live_ maps a path to the file there now and
 * durable_ to the file a cut leaves there; both share DurableFile nodes, so a sync through an open
 * handle shows under either map. File and region wrappers keep their node and the epoch they were
 * opened in, and a cut raises the epoch to disable them. A sync first passes
 * before_durability_call(), which may cut the power, and only then updates the node.
 */
#include "durable/fault_file_system.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "common/log.h"
#include "common/mutex.h"

namespace tavrin::durable {

// The durable content of one file: what a power cut leaves of it.
struct FaultFileSystem::DurableFile {
  static constexpr uint64_t kPage = 4096;

  uint64_t length = 0;
  std::map<uint64_t, std::string> pages;  // page index -> kPage bytes; zeros
                                          // when absent
  std::string live_path;  // where the file is now; empty once unlinked

  // REQUIRES: n <= kPage, the size of the zero block compared against.
  static bool all_zero(const void* p, size_t n) {
    static const char kZeros[kPage] = {};
    return std::memcmp(p, kZeros, n) == 0;
  }

  // Takes [offset, offset + size) of `data` as durable.
  void store(uint64_t offset, const std::byte* data, size_t size) {
    // Splits the range at page borders: 200 bytes at offset 4000 put 96 into page 0 and 104 into
    // page 1. The length is not changed here; callers set it themselves.
    while (size > 0) {
      const uint64_t index = offset / kPage;
      const size_t within = offset % kPage;
      const size_t n = std::min<size_t>(size, kPage - within);
      // A new page is filled to kPage first, so the copy has room and the bytes around it read as
      // zeros.
      auto [it, fresh] = pages.try_emplace(index);
      if (fresh) it->second.assign(kPage, '\0');
      std::memcpy(it->second.data() + within, data, n);
      // Only a page the write leaves all zeros is dropped; a non-zero byte
      // in the written slice settles it without reading the whole page.
      if (all_zero(data, n) && all_zero(it->second.data(), kPage))
        pages.erase(it);
      offset += n;
      data += n;
      size -= n;
    }
  }

  // The durable length; bytes past it read as zeros if it grows again.
  void set_length(uint64_t new_length) {
    length = new_length;
    // Rounds up, so a partly used last page stays: length 5000 keeps pages 0 and 1 and drops those
    // from 2 on.
    pages.erase(pages.lower_bound((length + kPage - 1) / kPage), pages.end());
    if (length % kPage == 0) return;
    auto last = pages.find(length / kPage);
    // Clears the last page past the end, for length 5000 page 1 from byte 904; otherwise old bytes
    // would come back when the file grows.
    if (last != pages.end())
      std::fill(last->second.begin() + length % kPage, last->second.end(),
                '\0');
  }

  // Page `index` as it is durable (kPage bytes).
  std::string page(uint64_t index) const {
    auto it = pages.find(index);
    return it == pages.end() ? std::string(kPage, '\0') : it->second;
  }
};

namespace {

using DurableFile = FaultFileSystem::DurableFile;

// Reads a whole file as its durable content.
Status load_durable(File& file, DurableFile* into) {
  // Callers pass files of the base file system, so these reads are neither counted nor failed by
  // rules.
  auto size = file.size();
  if (!size) return size.error();
  std::string page(DurableFile::kPage, '\0');
  into->pages.clear();
  for (uint64_t at = 0; at < *size; at += DurableFile::kPage) {
    auto got = file.read_at(at, std::as_writable_bytes(std::span(page)));
    if (!got) return got.error();
    // The buffer is reused, so after a short read its tail still holds the previous page and must
    // be zeroed.
    std::fill(page.begin() + static_cast<std::ptrdiff_t>(*got), page.end(),
              '\0');
    into->store(at, reinterpret_cast<const std::byte*>(page.data()),
                DurableFile::kPage);
  }
  into->set_length(*size);
  return Status::ok();
}

// The answer to calls made while the power is off or through a handle from before a cut.
Status dead() { return Status::from_errno(EIO); }

// The pages in which `now` differs from `durable`, ascending.
std::vector<uint64_t> differing_pages(const DurableFile& durable,
                                      const DurableFile& now) {
  constexpr uint64_t kPage = DurableFile::kPage;
  // Covers the longer of the two files; past the end of the shorter one page() gives zeros. A file
  // that only grew by zeros therefore has no differing page, though its length changed.
  const uint64_t pages =
      (std::max(durable.length, now.length) + kPage - 1) / kPage;
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < pages; ++i)
    if (now.page(i) != durable.page(i)) out.push_back(i);
  return out;
}

// A mapping that exposes the base region's own memory, so loads and stores bypass the wrapper and
// only sync() can fail or change the model. It keeps the base region for as long as it lives.
class FaultRegion final : public MappedRegion {
 public:
  // The base class is initialized before the members, so data() and size() are read before base_
  // takes the pointer.
  FaultRegion(FaultFileSystem& fs, std::string path,
              std::unique_ptr<MappedRegion> base, uint64_t epoch,
              std::shared_ptr<DurableFile> node, std::shared_ptr<File> file,
              uint64_t file_offset)
      : MappedRegion(base->data(), base->size()),
        fs_(fs),
        path_(std::move(path)),
        base_(std::move(base)),
        epoch_(epoch),
        node_(std::move(node)),
        file_(std::move(file)),
        file_offset_(file_offset) {}

  Status sync(size_t offset, size_t length) override {
    if (Status s = fs_.check_alive(epoch_); !s.is_ok()) return s;
    // An injected failure returns before the durability call is counted, so it cannot trigger an
    // armed cut and leaves the durable content as it was.
    Status s = fs_.check(FaultOp::kRegionSync, path_);
    if (!s.is_ok()) return s;
    if (s = fs_.before_durability_call(epoch_, node_); !s.is_ok()) return s;
    // With power cuts on, durability is modelled: the disk need not sync.
    if (!node_) return base_->sync(offset, length);
    // An empty sync makes nothing durable but has already counted as a durability call.
    if (length == 0) return s;
    // The kernel writes whole pages.
    constexpr uint64_t kPage = DurableFile::kPage;
    // Offset 5000 with length 100 becomes [4096, 8192), cut at the region's size because there is
    // no mapped data to copy beyond it.
    const uint64_t start = offset / kPage * kPage;
    const uint64_t end = std::min<uint64_t>(
        (offset + length + kPage - 1) / kPage * kPage, size());
    fs_.range_synced(node_, *file_, file_offset_ + start, data() + start,
                     end - start);
    return s;
  }
  void advise_random() override { base_->advise_random(); }
  void advise_willneed() override { base_->advise_willneed(); }
  void advise_range(size_t offset, size_t length, MapAdvice advice) override {
    base_->advise_range(offset, length, advice);
  }

 private:
  FaultFileSystem& fs_;
  std::string path_;
  std::unique_ptr<MappedRegion> base_;
  uint64_t epoch_;
  std::shared_ptr<DurableFile> node_;  // null when power cuts are off
  std::shared_ptr<File> file_;         // for the length at a sync
  // Added to region offsets to get file offsets for the node.
  uint64_t file_offset_;
};

// Calls that consult the rules check the epoch first, so a handle from before a cut fails without
// being counted or using up a rule. base_ is shared because a region made by map() may outlive
// this handle and still needs the file's length.
class FaultFile final : public File {
 public:
  FaultFile(FaultFileSystem& fs, std::unique_ptr<File> base, uint64_t epoch,
            std::shared_ptr<DurableFile> node)
      : fs_(fs),
        base_(std::move(base)),
        epoch_(epoch),
        node_(std::move(node)) {}

  const std::string& path() const override { return base_->path(); }
  std::optional<uint64_t> size_at_open() const override {
    return base_->size_at_open();
  }
  // There is no FaultOp for this call, so no rule can fail it; only a power cut does.
  Result<uint64_t> size() override {
    if (Status s = fs_.check_alive(epoch_); !s.is_ok()) return s;
    return base_->size();
  }
  Result<size_t> read_at(uint64_t offset, std::span<std::byte> out) override {
    if (Status s = fs_.check_alive(epoch_); !s.is_ok()) return s;
    Status s = fs_.check(FaultOp::kRead, path());
    if (!s.is_ok()) return s;
    return base_->read_at(offset, out);
  }
  Status write_at(uint64_t offset, std::span<const std::byte> bytes) override {
    if (Status s = fs_.check_alive(epoch_); !s.is_ok()) return s;
    size_t kept = 0;
    Status s = fs_.check(FaultOp::kWrite, path(), &kept);
    if (!s.is_ok()) {
      // A rule may ask for more than the write holds: kept 10 on a 4-byte write stores all 4 bytes
      // and still fails.
      kept = std::min(kept, bytes.size());
      if (kept > 0) (void)base_->write_at(offset, bytes.first(kept));
      return s;
    }
    // The node is not touched: written bytes become durable only at a sync or when a cut keeps
    // their page.
    return base_->write_at(offset, bytes);
  }
  Status set_length(uint64_t length) override {
    if (Status s = fs_.check_alive(epoch_); !s.is_ok()) return s;
    Status s = fs_.check(FaultOp::kSetLength, path());
    if (!s.is_ok()) return s;
    return base_->set_length(length);
  }
  // Counted and failed as a length change.
  Status allocate(uint64_t length) override {
    if (Status s = fs_.check_alive(epoch_); !s.is_ok()) return s;
    Status s = fs_.check(FaultOp::kSetLength, path());
    if (!s.is_ok()) return s;
    return base_->allocate(length);
  }
  Status sync() override {
    if (Status s = fs_.check_alive(epoch_); !s.is_ok()) return s;
    Status s = fs_.check(FaultOp::kFileSync, path());
    if (!s.is_ok()) return s;
    if (s = fs_.before_durability_call(epoch_, node_); !s.is_ok()) return s;
    if (!node_) return base_->sync();
    // Runs only once the call above has let the sync through, so a cut at this very call does not
    // make the new content durable as a whole.
    fs_.file_synced(node_, *base_);
    return s;
  }
  Result<std::unique_ptr<MappedRegion>> map(uint64_t offset, size_t length,
                                            bool writable) override {
    if (Status s = fs_.check_alive(epoch_); !s.is_ok()) return s;
    Status s = fs_.check(FaultOp::kMap, path());
    if (!s.is_ok()) return s;
    auto region = base_->map(offset, length, writable);
    if (!region) return region.error();
    // The region gets this handle's epoch, so both die at the same cut. The file is passed along
    // only when there is a node to update.
    return std::unique_ptr<MappedRegion>(
        std::make_unique<FaultRegion>(fs_, path(), std::move(*region), epoch_,
                                      node_, node_ ? base_ : nullptr, offset));
  }

 private:
  FaultFileSystem& fs_;
  std::shared_ptr<File> base_;
  uint64_t epoch_;
  std::shared_ptr<DurableFile> node_;  // null unless power cuts are on
};

// sync_dir() compares the result with parent_dir() of tracked names, so "/a/b/" must become
// "/a/b"; a lone "/" is kept.
std::string without_trailing_slash(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

void FaultFileSystem::fail(FaultOp op, std::string path_part, int nth,
                           int err) {
  MutexLock lock(&mu_);
  // nth 3 is stored as 2: two matching calls pass and the third fails. An nth of 1 or less fails
  // the next one.
  rules_.push_back({op, std::move(path_part), nth - 1, err, false, 0});
}

void FaultFileSystem::fail_always(FaultOp op, std::string path_part, int err) {
  MutexLock lock(&mu_);
  rules_.push_back({op, std::move(path_part), 0, err, true, 0});
}

void FaultFileSystem::clear() {
  MutexLock lock(&mu_);
  // Only the rules go; call counts and the power-cut state stay.
  rules_.clear();
}

uint64_t FaultFileSystem::calls(FaultOp op) const {
  MutexLock lock(&mu_);
  return calls_[static_cast<size_t>(op)];
}

void FaultFileSystem::fail_short_write(std::string path_part, size_t kept,
                                       int nth, int err) {
  MutexLock lock(&mu_);
  rules_.push_back(
      {FaultOp::kWrite, std::move(path_part), nth - 1, err, false, kept});
}

Status FaultFileSystem::check(FaultOp op, const std::string& path,
                              size_t* kept) {
  MutexLock lock(&mu_);
  if (kept != nullptr) *kept = 0;
  // Counted before the power check, so calls that reach this point with the power off are
  // included.
  ++calls_[static_cast<size_t>(op)];
  if (off_) return dead();
  for (size_t i = 0; i < rules_.size(); ++i) {
    Rule& r = rules_[i];
    // An empty path_part is found in every path, so such a rule matches on the operation alone.
    if (r.op != op || path.find(r.path_part) == std::string::npos) continue;
    if (r.always) return Status::from_errno(r.err);
    // A rule that is still waiting uses up one pass and the search goes on, so a later rule can
    // still fail this same call.
    if (r.remaining > 0) {
      --r.remaining;
      continue;
    }
    // The values are copied out first, since r refers to the element erased below.
    int err = r.err;
    if (kept != nullptr) *kept = r.kept;
    rules_.erase(rules_.begin() + static_cast<std::ptrdiff_t>(i));
    return Status::from_errno(err);
  }
  return Status::ok();
}

// ---- Power cuts ----------------------------------------------------------

void FaultFileSystem::enable_power_cuts() {
  MutexLock lock(&mu_);
  // Enable this before opening the files under test: a handle opened earlier has no node, so its
  // syncs go to the base file and do not update the model.
  tracking_ = true;
}

uint64_t FaultFileSystem::epoch() const {
  MutexLock lock(&mu_);
  return epoch_;
}

bool FaultFileSystem::powered_off() const {
  MutexLock lock(&mu_);
  return off_;
}

uint64_t FaultFileSystem::durability_calls() const {
  MutexLock lock(&mu_);
  return durability_calls_;
}

Status FaultFileSystem::check_alive(uint64_t epoch) {
  MutexLock lock(&mu_);
  // The epoch only grows, so a handle from before a cut stays dead after power_on().
  return off_ || epoch != epoch_ ? dead() : Status::ok();
}

std::vector<uint64_t> FaultFileSystem::dirty_pages_at_calls() const {
  MutexLock lock(&mu_);
  return dirty_notes_;
}

void FaultFileSystem::note_dirty_pages() {
  MutexLock lock(&mu_);
  // Stays set across power_on(), which clears only the collected notes.
  note_dirty_ = true;
}

void FaultFileSystem::dirty_pages_at_call_locked(DurableFile* node, bool cut) {
  // True only at the cut armed by power_cut_during_sync(). Without it and without note taking, the
  // file need not be read at all.
  const bool keep = cut && cut_kept_.has_value();
  if (!note_dirty_ && !keep) return;
  DurableFile now;
  std::vector<uint64_t> dirty;
  // A directory sync or a file that no longer has a name is noted as 0 dirty pages. The file is
  // opened through base_, because the wrapper's own open() would take mu_ again.
  if (node != nullptr && !node->live_path.empty()) {
    auto file = base_.open(node->live_path, OpenMode::kReadOnly);
    if (file && load_durable(**file, &now).is_ok())
      dirty = differing_pages(*node, now);
  }
  if (note_dirty_) dirty_notes_.push_back(dirty.size());
  if (!keep) return;
  // The mask has 64 bits, so later pages are not kept; a larger shift would be undefined.
  for (size_t i = 0; i < dirty.size() && i < 64; ++i) {
    // With dirty pages 2, 7 and 9, a mask of 5 (binary 101) keeps 2 and 9.
    if ((*cut_kept_ >> i & 1) == 0) continue;
    const uint64_t at = dirty[i] * DurableFile::kPage;
    // The length must grow for the page to count, since a cut writes nothing past it. With 4096
    // bytes durable and 10000 now, keeping page 1 makes the length 10000, and page 2 reads as
    // zeros unless kept too.
    if (at >= node->length) node->set_length(now.length);
    const std::string page = now.page(dirty[i]);
    node->store(at, reinterpret_cast<const std::byte*>(page.data()),
                page.size());
  }
}

Status FaultFileSystem::before_durability_call(
    uint64_t epoch, const std::shared_ptr<DurableFile>& node) {
  MutexLock lock(&mu_);
  if (off_ || epoch != epoch_) return dead();
  if (!tracking_) return Status::ok();
  // The counter is raised before the comparison, so it is at least 1 here and a cut_at_ of 0 never
  // matches.
  const bool cut = ++durability_calls_ == cut_at_;
  // Must run before cut_locked(), which builds the files from the nodes and then forgets them.
  dirty_pages_at_call_locked(node.get(), cut);
  if (!cut) return Status::ok();
  // The caller gets EIO either way, so a failure of the cut itself can only be logged.
  Status s = cut_locked(cut_seed_);
  if (!s.is_ok()) {
    log_line("FaultFileSystem: power cut failed: " + s.message());
  }
  return dead();
}

// Reads the whole file again instead of tracking writes, so bytes written through other handles or
// mappings become durable too.
void FaultFileSystem::file_synced(const std::shared_ptr<DurableFile>& node,
                                  File& base) {
  MutexLock lock(&mu_);
  (void)load_durable(base, node.get());
}

void FaultFileSystem::range_synced(const std::shared_ptr<DurableFile>& node,
                                   File& base, uint64_t offset,
                                   const std::byte* data, size_t length) {
  MutexLock lock(&mu_);
  // The store comes before the length, so that set_length() clears whatever the range carried past
  // the end of the file.
  node->store(offset, data, length);
  // msync is fdatasync of a range: the length needed to read it is durable.
  if (auto size = base.size()) node->set_length(*size);
}

void FaultFileSystem::track_locked(const std::string& path) {
  // Callers run this before the base operation that may change the path, so the content found is
  // the one from before the change. A path already tracked is left alone, as its durable state
  // moves only by syncs and cuts.
  if (!tracking_ || durable_.contains(path)) return;
  auto info = base_.stat(path);
  if (info && info->is_directory) return;  // directories are not modelled
  std::shared_ptr<DurableFile> node;
  if (info && info->exists) {
    auto file = base_.open(path, OpenMode::kReadOnly);
    if (file) {
      node = std::make_shared<DurableFile>();
      (void)load_durable(**file, node.get());
      node->live_path = path;
      // Both maps start with the same node, so a later file sync updates what a cut leaves as
      // well.
      live_[path] = node;
    }
  }
  // A null entry records that there was no file, so a cut removes whatever is created here before
  // the directory is synced.
  durable_[path] = node;
}

void FaultFileSystem::power_cut_before_sync(
    uint64_t nth, std::optional<uint32_t> writeback_seed) {
  MutexLock lock(&mu_);
  // Counted from now: after 5 calls, nth 2 cuts at call 7.
  cut_at_ = durability_calls_ + nth;
  cut_seed_ = writeback_seed;
  // Drops the mask of an earlier power_cut_during_sync(), which would otherwise apply to this cut.
  cut_kept_.reset();
}

void FaultFileSystem::power_cut_during_sync(uint64_t nth, uint64_t kept) {
  MutexLock lock(&mu_);
  cut_at_ = durability_calls_ + nth;
  cut_seed_.reset();
  cut_kept_ = kept;
}

Status FaultFileSystem::power_cut(std::optional<uint32_t> writeback_seed) {
  MutexLock lock(&mu_);
  return cut_locked(writeback_seed);
}

void FaultFileSystem::power_on() {
  MutexLock lock(&mu_);
  // Rules, call counts and tracking stay on. The cut emptied both path maps, so files are tracked
  // afresh from what is on disk.
  off_ = false;
  durability_calls_ = 0;
  cut_at_ = 0;
  dirty_notes_.clear();
}

Status FaultFileSystem::cut_locked(std::optional<uint32_t> writeback_seed) {
  constexpr uint64_t kPage = DurableFile::kPage;
  // The generator's sequence is fixed by its seed, so the same seed over the same files keeps the
  // same pages.
  std::mt19937 coin(writeback_seed.value_or(0));
  // What each tracked path holds after the cut: its durable file, with
  // pages the kernel may have written back when asked to.
  std::map<std::string, DurableFile> after;
  Status result = Status::ok();
  // All contents are collected before anything is removed: the live files read here may lie under
  // paths the next loop deletes.
  for (const auto& [path, node] : durable_) {
    if (!node) continue;
    DurableFile left = *node;
    if (writeback_seed && !node->live_path.empty()) {
      auto file = base_.open(node->live_path, OpenMode::kReadOnly);
      DurableFile now;
      if (file && load_durable(**file, &now).is_ok()) {
        // Only pages within the durable length can be written back: with 5000 bytes durable and
        // 20000 live, just pages 0 and 1 are considered.
        const uint64_t pages = (left.length + kPage - 1) / kPage;
        for (uint64_t i = 0; i < pages; ++i) {
          std::string live = now.page(i);
          if (live != left.page(i) && coin() % 2 == 1)
            left.store(i * kPage,
                       reinterpret_cast<const std::byte*>(live.data()), kPage);
        }
        // The length stays the same, but the call clears live bytes that a kept last page brought
        // in past it.
        left.set_length(left.length);
      }
    }
    after.emplace(path, std::move(left));
  }
  for (const auto& [path, node] : durable_) {
    Status s = base_.remove(path);
    // A tracked path may have no file now, after a rename or removal, so ENOENT is expected. Other
    // errors do not stop the loop; the first one is returned.
    if (!s.is_ok() && s.os_error() != ENOENT && result.is_ok()) result = s;
  }
  for (const auto& [path, content] : after) {
    auto file = base_.open(path, OpenMode::kCreateExclusive);
    // Setting the length first makes the pages that are not stored read as zeros.
    Status s = file ? (*file)->set_length(content.length) : file.error();
    for (const auto& [index, page] : content.pages) {
      if (!s.is_ok()) break;
      const uint64_t at = index * kPage;
      // The last page is cut at the length: for 5000 bytes, page 1 writes 904.
      const size_t n = std::min<uint64_t>(kPage, content.length - at);
      s = (*file)->write_at(
          at, std::as_bytes(std::span<const char>(page.data(), n)));
    }
    if (!s.is_ok() && result.is_ok()) result = s;
  }
  live_.clear();
  durable_.clear();
  cut_at_ = 0;
  // Disables every file and region opened so far, even after the power returns.
  ++epoch_;
  off_ = true;
  return result;
}

// ---- Forwarded calls -------------------------------------------------------

Result<std::unique_ptr<File>> FaultFileSystem::open(const std::string& path,
                                                    OpenMode mode) {
  // check() takes and releases mu_ itself, so it has to come before the lock below; the other
  // forwarded calls keep the same order.
  Status s = check(FaultOp::kOpen, path);
  if (!s.is_ok()) return s;
  MutexLock lock(&mu_);
  // Done before the base open, which may create the file and hide that the path was empty.
  if (!is_read_only(mode)) track_locked(path);
  auto file = base_.open(path, mode);
  if (!file) return file.error();
  std::shared_ptr<DurableFile> node;
  if (tracking_) {
    auto it = live_.find(path);
    if (it != live_.end()) {
      // Handles that find the path in live_ share its node, so a sync through one counts for the
      // others.
      node = it->second;
    } else if (!is_read_only(mode)) {  // created just now
      // The new node goes into live_ only; durable_ keeps its null entry until sync_dir(), so a
      // cut before that removes the file.
      node = std::make_shared<DurableFile>();
      node->live_path = path;
      live_[path] = node;
    }
  }
  return std::unique_ptr<File>(
      std::make_unique<FaultFile>(*this, std::move(*file), epoch_, node));
}

Result<FileInfo> FaultFileSystem::stat(const std::string& path) {
  Status s = check(FaultOp::kStat, path);
  if (!s.is_ok()) return s;
  return base_.stat(path);
}

Result<FileInfo> FaultFileSystem::lstat(const std::string& path) {
  // Shares the kStat rules and count with stat().
  Status s = check(FaultOp::kStat, path);
  if (!s.is_ok()) return s;
  return base_.lstat(path);
}

Status FaultFileSystem::rename(const std::string& from, const std::string& to) {
  // Rules are matched against the new name, not the old one.
  Status s = check(FaultOp::kRename, to);
  if (!s.is_ok()) return s;
  MutexLock lock(&mu_);
  track_locked(from);
  track_locked(to);
  s = base_.rename(from, to);
  if (!s.is_ok() || !tracking_) return s;
  // The replaced file has no name any more, so its content can no longer be read back at a cut.
  // durable_ may still hold its node and restore it under this path.
  if (auto old = live_.find(to); old != live_.end())
    old->second->live_path.clear();
  if (auto moved = live_.find(from); moved != live_.end()) {
    // Only live_ changes; until the directories are synced, a cut brings back the old file under
    // each name.
    moved->second->live_path = to;
    live_[to] = moved->second;
    live_.erase(from);
  } else {
    live_.erase(to);  // a directory or an untracked name: not modelled
  }
  return s;
}

Status FaultFileSystem::remove(const std::string& path) {
  Status s = check(FaultOp::kRemove, path);
  if (!s.is_ok()) return s;
  MutexLock lock(&mu_);
  track_locked(path);
  s = base_.remove(path);
  if (!s.is_ok() || !tracking_) return s;
  if (auto it = live_.find(path); it != live_.end()) {
    // The node stays in durable_, so a cut before sync_dir() puts the file back with its last
    // synced content.
    it->second->live_path.clear();
    live_.erase(it);
  }
  return s;
}

Status FaultFileSystem::create_dir(const std::string& path, bool parents) {
  Status s = check(FaultOp::kCreateDir, path);
  if (!s.is_ok()) return s;
  return base_.create_dir(path, parents);
}

Status FaultFileSystem::sync_dir(const std::string& path) {
  Status s = check(FaultOp::kSyncDir, path);
  if (!s.is_ok()) return s;
  // A directory has no handle, so the current epoch is passed and only a power cut can fail the
  // call here.
  if (s = before_durability_call(epoch(), nullptr); !s.is_ok()) return s;
  MutexLock lock(&mu_);
  if (!tracking_) return base_.sync_dir(path);
  const std::string dir = without_trailing_slash(path);
  // Takes the current names in this directory as durable, leaving file contents alone: a file
  // created but never synced survives a cut with length 0. Names in subdirectories need their own
  // sync.
  for (auto& [name, node] : durable_) {
    if (parent_dir(name) != dir) continue;
    auto it = live_.find(name);
    node = it == live_.end() ? nullptr : it->second;
  }
  return s;
}

Result<std::vector<std::string>> FaultFileSystem::list_dir(
    const std::string& path) {
  Status s = check(FaultOp::kListDir, path);
  if (!s.is_ok()) return s;
  return base_.list_dir(path);
}

Result<std::vector<DirEntry>> FaultFileSystem::list_dir_entries(
    const std::string& path) {
  // Shares the kListDir rules and count with list_dir().
  Status s = check(FaultOp::kListDir, path);
  if (!s.is_ok()) return s;
  return base_.list_dir_entries(path);
}

}  // namespace tavrin::durable
