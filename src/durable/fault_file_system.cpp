#include "durable/fault_file_system.h"

namespace tavrin::durable {
namespace {

class FaultRegion final : public MappedRegion {
 public:
  FaultRegion(FaultFileSystem& fs, std::string path,
              std::unique_ptr<MappedRegion> base)
      : MappedRegion(base->data(), base->size()),
        fs_(fs),
        path_(std::move(path)),
        base_(std::move(base)) {}

  Status sync(size_t offset, size_t length) override {
    Status s = fs_.check(FaultOp::kRegionSync, path_);
    if (!s.is_ok()) return s;
    return base_->sync(offset, length);
  }
  void advise_random() override { base_->advise_random(); }
  void advise_willneed() override { base_->advise_willneed(); }

 private:
  FaultFileSystem& fs_;
  std::string path_;
  std::unique_ptr<MappedRegion> base_;
};

class FaultFile final : public File {
 public:
  FaultFile(FaultFileSystem& fs, std::unique_ptr<File> base)
      : fs_(fs), base_(std::move(base)) {}

  const std::string& path() const override { return base_->path(); }
  Result<uint64_t> size() override { return base_->size(); }
  Result<size_t> read_at(uint64_t offset, std::span<std::byte> out) override {
    Status s = fs_.check(FaultOp::kRead, path());
    if (!s.is_ok()) return s;
    return base_->read_at(offset, out);
  }
  Status write_at(uint64_t offset, std::span<const std::byte> bytes) override {
    Status s = fs_.check(FaultOp::kWrite, path());
    if (!s.is_ok()) return s;
    return base_->write_at(offset, bytes);
  }
  Status set_length(uint64_t length) override {
    Status s = fs_.check(FaultOp::kSetLength, path());
    if (!s.is_ok()) return s;
    return base_->set_length(length);
  }
  // Counted and failed as a length change.
  Status allocate(uint64_t length) override {
    Status s = fs_.check(FaultOp::kSetLength, path());
    if (!s.is_ok()) return s;
    return base_->allocate(length);
  }
  Status sync() override {
    Status s = fs_.check(FaultOp::kFileSync, path());
    if (!s.is_ok()) return s;
    return base_->sync();
  }
  Result<std::unique_ptr<MappedRegion>> map(uint64_t offset, size_t length,
                                            bool writable) override {
    Status s = fs_.check(FaultOp::kMap, path());
    if (!s.is_ok()) return s;
    auto region = base_->map(offset, length, writable);
    if (!region) return region.error();
    return std::unique_ptr<MappedRegion>(
        std::make_unique<FaultRegion>(fs_, path(), std::move(*region)));
  }

 private:
  FaultFileSystem& fs_;
  std::unique_ptr<File> base_;
};

}  // namespace

void FaultFileSystem::fail(FaultOp op, std::string path_part, int nth,
                           int err) {
  std::lock_guard lock(mu_);
  rules_.push_back({op, std::move(path_part), nth - 1, err, false});
}

void FaultFileSystem::fail_always(FaultOp op, std::string path_part, int err) {
  std::lock_guard lock(mu_);
  rules_.push_back({op, std::move(path_part), 0, err, true});
}

void FaultFileSystem::clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

uint64_t FaultFileSystem::calls(FaultOp op) const {
  std::lock_guard lock(mu_);
  return calls_[static_cast<size_t>(op)];
}

Status FaultFileSystem::check(FaultOp op, const std::string& path) {
  std::lock_guard lock(mu_);
  ++calls_[static_cast<size_t>(op)];
  for (size_t i = 0; i < rules_.size(); ++i) {
    Rule& r = rules_[i];
    if (r.op != op || path.find(r.path_part) == std::string::npos) continue;
    if (r.always) return Status::from_errno(r.err);
    if (r.remaining > 0) {
      --r.remaining;
      continue;
    }
    int err = r.err;
    rules_.erase(rules_.begin() + static_cast<std::ptrdiff_t>(i));
    return Status::from_errno(err);
  }
  return Status::ok();
}

Result<std::unique_ptr<File>> FaultFileSystem::open(const std::string& path,
                                                    OpenMode mode) {
  Status s = check(FaultOp::kOpen, path);
  if (!s.is_ok()) return s;
  auto file = base_.open(path, mode);
  if (!file) return file.error();
  return std::unique_ptr<File>(
      std::make_unique<FaultFile>(*this, std::move(*file)));
}

Result<FileInfo> FaultFileSystem::stat(const std::string& path) {
  Status s = check(FaultOp::kStat, path);
  if (!s.is_ok()) return s;
  return base_.stat(path);
}

Status FaultFileSystem::rename(const std::string& from, const std::string& to) {
  Status s = check(FaultOp::kRename, to);
  if (!s.is_ok()) return s;
  return base_.rename(from, to);
}

Status FaultFileSystem::remove(const std::string& path) {
  Status s = check(FaultOp::kRemove, path);
  if (!s.is_ok()) return s;
  return base_.remove(path);
}

Status FaultFileSystem::create_dir(const std::string& path, bool parents) {
  Status s = check(FaultOp::kCreateDir, path);
  if (!s.is_ok()) return s;
  return base_.create_dir(path, parents);
}

Status FaultFileSystem::sync_dir(const std::string& path) {
  Status s = check(FaultOp::kSyncDir, path);
  if (!s.is_ok()) return s;
  return base_.sync_dir(path);
}

Result<std::vector<std::string>> FaultFileSystem::list_dir(
    const std::string& path) {
  Status s = check(FaultOp::kListDir, path);
  if (!s.is_ok()) return s;
  return base_.list_dir(path);
}

}  // namespace tavrin::durable
