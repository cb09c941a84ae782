#include "vector/family_files.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "common/text.h"
#include "vector/family_stamp.h"
#include "vector/slot_map/slot_map_format.h"

namespace tavrin::vector {
namespace {

constexpr const char* kStaged = ".swap-tmp";

// The member names and sizes a stamp lists, whichever form it takes.
std::vector<MemberFile> members_of(const FamilyGenStamp& stamp) {
  if (const auto* e = std::get_if<EnumeratedMembers>(&stamp.members))
    return e->files;
  std::vector<MemberFile> out;
  for (const auto& [name, bytes] : std::get<MemberMap>(stamp.members))
    out.push_back({name, bytes});
  return out;
}

std::optional<FamilyGenStamp> readable_stamp(durable::FileSystem& fs,
                                             const std::string& path) {
  auto stamp = read_family_stamp(fs, path);
  if (!stamp || !stamp->has_value()) return std::nullopt;
  return std::move(**stamp);
}

Status mixed(const FamilyPaths& p, const std::string& what) {
  return Status::failed_precondition(
      "family of " + p.index + " is mixed: " + what +
      " (a rebuild stopped between its renames, or a file of the family was "
      "replaced alone); rebuild the index");
}

struct Member {
  std::string name;  // as a stamp lists it
  const std::string* final_path;
  const std::string* staged_path;
};

}  // namespace

FamilyPaths FamilyPaths::of(const std::string& index_path) {
  FamilyPaths p;
  p.index = index_path;
  p.slot_map = slot_map_path(index_path);
  p.slot_rev = slot_rev_path(index_path);
  p.stamp = family_stamp_path(index_path);
  p.staged_index = index_path + ".rebuild-tmp";
  p.staged_slot_map = p.slot_map + kStaged;
  p.staged_slot_rev = p.slot_rev + kStaged;
  p.staged_stamp = p.stamp + kStaged;
  p.lock = index_path + ".lock";
  return p;
}

Result<FamilyCheck> check_family(durable::FileSystem& fs,
                                 const std::string& index_path) {
  const FamilyPaths p = FamilyPaths::of(index_path);
  auto name = [](const std::string& path) {
    return utf8_lossy(durable::file_name(path));
  };
  const Member members[] = {
      {name(p.index), &p.index, &p.staged_index},
      {name(p.slot_map), &p.slot_map, &p.staged_slot_map},
      {name(p.slot_rev), &p.slot_rev, &p.staged_slot_rev},
  };
  auto member_named = [&](const std::string& n) -> const Member* {
    for (const Member& m : members)
      if (m.name == n) return &m;
    return nullptr;
  };
  auto lists_index = [&](const std::vector<MemberFile>& files) {
    for (const MemberFile& f : files)
      if (f.path == members[0].name) return true;
    return false;
  };

  // A staged stamp is written once every staged member is complete and is
  // renamed last: a listed member without its staged file was renamed.
  if (auto staged = readable_stamp(fs, p.staged_stamp)) {
    const auto files = members_of(*staged);
    if (lists_index(files)) {
      for (const MemberFile& f : files) {
        const Member* m = member_named(f.path);
        if (!m) continue;
        auto info = fs.stat(*m->staged_path);
        if (!info) return info.error();
        if (!info->exists)
          return mixed(p, f.path +
                              " was already replaced while the new "
                              "family stamp still waits at " +
                              p.staged_stamp);
      }
    }
  }

  FamilyCheck check;
  auto stamp = readable_stamp(fs, p.stamp);
  if (!stamp) return check;
  const auto files = members_of(*stamp);
  if (!lists_index(files)) return check;
  check.forward_map = check.reverse_map = false;
  check.stamped = true;
  for (const MemberFile& f : files) {
    const Member* m = member_named(f.path);
    // One changed byte in a name would leave a map detached, and a search
    // would answer with slot numbers for ids.
    if (!m)
      return mixed(p, "its family stamp " + p.stamp + " lists " + f.path +
                          ", which is no file of the family");
    auto info = fs.stat(*m->final_path);
    if (!info) return info.error();
    if (!info->exists)
      return mixed(p, f.path + " is missing though its family stamp " +
                          p.stamp + " lists it");
    if (info->size != f.bytes)
      return mixed(p, f.path + " has " + std::to_string(info->size) +
                          " bytes where its family stamp " + p.stamp +
                          " records " + std::to_string(f.bytes));
    if (m == &members[1]) check.forward_map = true;
    if (m == &members[2]) check.reverse_map = true;
  }
  // A map beside the index that the stamp leaves out: a rebuild without
  // slot ids removes the older maps before it renames the index, so one
  // left means the stamp or the map was replaced alone.
  for (const bool* listed : {&check.forward_map, &check.reverse_map}) {
    if (*listed) continue;
    const Member& m = listed == &check.forward_map ? members[1] : members[2];
    auto info = fs.stat(*m.final_path);
    if (!info) return info.error();
    if (info->exists)
      return mixed(p, m.name + " lies beside the index but its family stamp " +
                          p.stamp + " leaves it out");
  }
  return check;
}

Result<std::unique_ptr<durable::DirectoryLock>> lock_family_for_rebuild(
    durable::FileSystem& fs, const std::string& index_path) {
  const FamilyPaths p = FamilyPaths::of(index_path);
  // An open holds the lock (only beside a staged stamp a stopped rebuild
  // left) for as long as mapping takes; a rebuild for as long as it runs.
  for (int attempt = 0;; ++attempt) {
    auto lock = fs.lock_file(p.lock);
    if (lock || lock.error().os_error() != EWOULDBLOCK) {
      if (!lock)
        return Status::failed_precondition("cannot lock " + p.lock + ": " +
                                           lock.error().message());
      return lock;
    }
    if (attempt == 2000)
      return Status::failed_precondition(
          "another rebuild of " + p.index +
          " is running (one writer per family); wait for it to finish");
    family_detail::OpenBracket::pause();
  }
}

namespace family_detail {

struct OpenBracket::Reading {
  bool staged = false;
  std::optional<FamilyGenStamp> stamp;
  bool readable = true;
  bool operator==(const Reading&) const = default;
};

OpenBracket::OpenBracket(durable::FileSystem& fs, const std::string& index_path)
    : fs_(fs), paths_(FamilyPaths::of(index_path)) {}
OpenBracket::~OpenBracket() = default;

bool OpenBracket::before() {
  first_ = std::make_unique<Reading>(read_stamps());
  if (!first_->staged) return true;
  // A staged stamp: a rebuild's renames may be under way, or one stopped
  // and left it. Only the writer lock tells which.
  auto lock = fs_.lock_file(paths_.lock);
  if (lock) {
    lock_ = std::move(lock).value();
    return true;
  }
  // Held: a rebuild runs. Not lockable at all (a read-only directory):
  // nobody rebuilds there either.
  return lock.error().os_error() != EWOULDBLOCK;
}

OpenBracket::Reading OpenBracket::read_stamps() const {
  Reading r;
  auto staged = fs_.stat(paths_.staged_stamp);
  r.staged = !staged || staged->exists;
  auto stamp = read_family_stamp(fs_, paths_.stamp);
  r.readable = stamp.is_ok();
  if (stamp) r.stamp = std::move(*stamp);
  return r;
}

bool OpenBracket::after() {
  return lock_ || read_stamps() == *first_;
}

Status OpenBracket::refusal() const {
  return Status::failed_precondition(
      "family of " + paths_.index +
      " is being rebuilt; open it again once the rebuild has finished");
}

void OpenBracket::pause() {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace family_detail

}  // namespace tavrin::vector
