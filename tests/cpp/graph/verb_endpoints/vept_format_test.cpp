/*
 * Exercises the on-disk layout of a verb endpoints file, a 256-byte header followed by 18-byte
 * slots, through the store that maps it. Some tests let the store create the file and then read
 * the raw bytes back; others build the bytes by hand, write them out and see whether the store
 * opens or refuses them. Between them they pin the header offsets, the exact error texts, which
 * slots count as readable, and what persists across a reopen.
 */
#include "graph/verb_endpoints/vept_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/coding.h"
#include "durable/file_system.h"
#include "graph/verb_endpoints/verb_endpoints_store.h"
#include "graph/verb_endpoints/verb_endpoints_test_util.h"
#include "test_util.h"

namespace tavrin::graph {
namespace {
namespace vept_format_test {

using ::tavrin::testing::TempDir;
using testing::read_bytes;
using testing::vept_bytes;
using testing::write_bytes;
using Kind = VerbEndpointsError::Kind;

// The tests run against the real POSIX file system, so sizes, links and errno values come from the
// operating system.
durable::FileSystem& fs() { return durable::posix_file_system(); }

TEST(VeptStore, CreateSizesAndRefusesBelowOneSlot) {
  struct Case {
    uint64_t length;
    bool ok;
    uint64_t capacity;
  };
  // Capacity is (length - 256) / 18, rounded down. 273 leaves 17 bytes, one short of a slot; 291
  // leaves 35, still one slot; 292 leaves 36, exactly two. 8388608 leaves 8388352 bytes, which
  // hold 466019 slots with 10 bytes over.
  const Case cases[] = {
      {273, false, 0}, {274, true, 1}, {291, true, 1}, {292, true, 2},
      {8388608, true, 466019},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("nested/deeper/base-0.vep");
    auto store = VerbEndpointsStore::create(fs(), path, c.length);
    SCOPED_TRACE(c.length);
    if (!c.ok) {
      ASSERT_FALSE(store);
      // The text has 273 written into it, so a second refused length in the table would need its
      // own expected message.
      EXPECT_EQ(store.error().message(),
                "invalid file: requested size 273 is smaller than header + 1 "
                "slot (274)");
      continue;
    }
    ASSERT_OK(store);
    EXPECT_EQ((*store)->capacity_slots(), c.capacity);
    EXPECT_EQ((*store)->map_len(), c.length);
    EXPECT_EQ((*store)->entry_count(), 0u);
    EXPECT_EQ((*store)->high_water(), 0u);
    // Read while the store is still open: the header must already be visible to an ordinary read
    // of the file, without a sync.
    const std::string bytes = read_bytes(path);
    ASSERT_EQ(bytes.size(), c.length);
    EXPECT_EQ(bytes.substr(0, 4), "VEPT");
    EXPECT_EQ(load_u32(bytes.data() + 4), 2u);
    EXPECT_EQ(load_u64(bytes.data() + 16), c.capacity);
    EXPECT_EQ(load_u32(bytes.data() + 24), 18u);
    // Reopened, it reads the same geometry and no slot.
    store = VerbEndpointsStore::open(fs(), path);
    // The store that created the file was still held while open ran, because the assignment comes
    // afterwards, so the two must be able to coexist.
    ASSERT_OK(store);
    EXPECT_EQ((*store)->capacity_slots(), c.capacity);
    EXPECT_FALSE((*store)->read_slot(0).has_value());
  }
}

TEST(VeptStore, CreateDiscardsWhatTheFileHeld) {
  TempDir dir;
  const std::string path = dir.file("base-0.vep");
  // Longer than the new file and filled with nonzero bytes, so both a missed truncation and
  // leftover slot contents would show.
  write_bytes(path, std::string(1000, '\x01'));
  auto store = VerbEndpointsStore::create(fs(), path, 300);
  ASSERT_OK(store);
  const std::string bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 300u);
  // 300 - 256 = 44 bytes follow the header: two slots and 8 spare bytes, all of which must be
  // zero.
  EXPECT_EQ(bytes.substr(256), std::string(44, '\0'));
  EXPECT_FALSE((*store)->read_slot(0).has_value());
}

TEST(VeptStore, OpenRefusalsInOrder) {
  // Takes its bytes by value, so each case patches its own copy of the good file. It overwrites in
  // place and never extends, so at + value.size() must stay within the bytes.
  auto with = [](std::string bytes, size_t at, const std::string& value) {
    std::memcpy(bytes.data() + at, value.data(), value.size());
    return bytes;
  };
  auto u32 = [](uint32_t v) {
    std::string s(4, '\0');
    store_u32(s.data(), v);
    return s;
  };
  // A valid file of 436 bytes whose ten declared slots exactly fill it; most cases below spoil one
  // field of it.
  const std::string good = vept_bytes(256 + 18 * 10, 10);
  struct Case {
    const char* name;
    std::string bytes;
    Kind kind;
    std::string message;
  };
  // The kind separates a file whose creation or length looks incomplete (kTornAtOpen) from one
  // with a wrong but present field (kInvalidFile). The row with two faults fixes the order: a
  // zeroed magic must be reported before the bad version 9.
  const Case cases[] = {
      {"empty", "", Kind::kTornAtOpen,
       "torn at open (truncated-below-header): file is 0 bytes (< 256-byte "
       "header) \u2014 the create's set_len/header write never reached disk"},
      {"255 bytes", vept_bytes(255, 0), Kind::kTornAtOpen,
       "torn at open (truncated-below-header): file is 255 bytes (< 256-byte "
       "header) \u2014 the create's set_len/header write never reached disk"},
      {"zero magic, bad version", with(with(good, 0, std::string(4, '\0')), 4,
                                       u32(9)),
       Kind::kTornAtOpen,
       "torn at open (zeroed-magic): magic reads [0, 0, 0, 0] (expected [86, "
       "69, 80, 84]) \u2014 the create's header page never reached disk"},
      {"VEPS", with(good, 3, "S"), Kind::kInvalidFile,
       "invalid file: bad magic: got [86, 69, 80, 83], expected [86, 69, 80, "
       "84]"},
      {"version 1", with(good, 4, u32(1)), Kind::kInvalidFile,
       "invalid file: unsupported format version 1 (this build supports 2)"},
      {"version 3", with(good, 4, u32(3)), Kind::kInvalidFile,
       "invalid file: unsupported format version 3 (this build supports 2)"},
      {"entry size 16", with(good, 24, u32(16)), Kind::kInvalidFile,
       "invalid file: entry_size mismatch: file has 16, this build expects "
       "18"},
      {"11 slots declared", vept_bytes(256 + 18 * 10, 11), Kind::kTornAtOpen,
       "torn at open (truncated-body): header capacity_slots 11 exceeds the "
       "mapped file's real capacity 10 (436 bytes) \u2014 the file is shorter "
       "than its own declared geometry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("base-0.vep");
    write_bytes(path, c.bytes);
    auto store = VerbEndpointsStore::open(fs(), path);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), c.kind);
    EXPECT_EQ(store.error().message(), c.message);
    // The pure check says the same of the same bytes.
    auto checked = vept::check_file(std::span<const std::byte>(
        reinterpret_cast<const std::byte*>(c.bytes.data()), c.bytes.size()));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.message);
  }
}

TEST(VeptStore, OpensWithFewerSlotsOrTrailingBytes) {
  struct Case {
    uint64_t length;
    uint64_t declared;
  };
  // The header's count decides the capacity as long as the file can hold it: room for ten slots
  // with three declared gives three. Seven trailing bytes are less than a slot and change only the
  // mapped length.
  const Case cases[] = {{256 + 18 * 10, 10}, {256 + 18 * 10, 3},
                        {256 + 18 * 10 + 7, 10}};
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("base-0.vep");
    write_bytes(path, vept_bytes(c.length, c.declared));
    auto store = VerbEndpointsStore::open(fs(), path);
    ASSERT_OK(store);
    EXPECT_EQ((*store)->capacity_slots(), c.declared);
    EXPECT_EQ((*store)->map_len(), c.length);
  }
}

TEST(VeptStore, SlotsReadByTheirOccupiedByteAndCapacity) {
  TempDir dir;
  const std::string path = dir.file("base-0.vep");
  // The file has room for four slots but declares three, so slot 3 can hold a well-formed entry
  // and still lie out of reach.
  std::string bytes = vept_bytes(256 + 18 * 4, 3);
  auto slot = [&](uint64_t i) { return bytes.data() + 256 + 18 * i; };
  const VerbEndpoints a{7, 9, 3};
  vept::encode_slot(reinterpret_cast<std::byte*>(slot(0)), a);
  vept::encode_slot(reinterpret_cast<std::byte*>(slot(1)), {1, 2, 4});
  slot(1)[0] = 2;  // not occupied, whatever the rest says
  vept::encode_slot(reinterpret_cast<std::byte*>(slot(3)), {5, 6, 7});
  write_bytes(path, bytes);
  auto store = VerbEndpointsStore::open(fs(), path);
  ASSERT_OK(store);
  EXPECT_EQ((*store)->read_slot(0), a);
  EXPECT_FALSE((*store)->read_slot(1).has_value());
  EXPECT_FALSE((*store)->read_slot(2).has_value());
  EXPECT_FALSE((*store)->read_slot(3).has_value());  // beyond the capacity
  // In 64-bit arithmetic 256 + 18 * UINT64_MAX wraps to 238, an offset inside the header, so the
  // index has to be checked before an offset is computed from it.
  EXPECT_FALSE((*store)->read_slot(UINT64_MAX).has_value());
}

TEST(VeptStore, WrittenSlotsKeepTheHeaderCountersAndSurviveReopen) {
  TempDir dir;
  const std::string path = dir.file("base-1.vep");
  {
    auto store = VerbEndpointsStore::create(fs(), path, 256 + 18 * 100,
                                            /*reserve_blocks=*/true);
    ASSERT_OK(store);
    (*store)->write_slot(40, {1, 2, 3});
    (*store)->write_slot(7, {4, 5, 6});
    (*store)->write_slot(40, {8, 9, 10});  // rewritten: counted once
    // Slots 40 and 7 make two entries. The high water mark is one past the highest slot written,
    // 40 + 1 = 41, and the later write to slot 7 does not lower it.
    EXPECT_EQ((*store)->entry_count(), 2u);
    EXPECT_EQ((*store)->high_water(), 41u);
    ASSERT_OK((*store)->sync());
  }
  // The first store went out of scope with the block above, so these values come from the file and
  // not from its memory.
  auto store = VerbEndpointsStore::open(fs(), path);
  ASSERT_OK(store);
  EXPECT_EQ((*store)->entry_count(), 2u);
  EXPECT_EQ((*store)->high_water(), 41u);
  EXPECT_EQ((*store)->read_slot(40), (VerbEndpoints{8, 9, 10}));
  EXPECT_EQ((*store)->read_slot(7), (VerbEndpoints{4, 5, 6}));
  const std::string bytes = read_bytes(path);
  EXPECT_EQ(load_u64(bytes.data() + 28), 41u);  // the unaligned field
}

TEST(VeptStore, SymbolicLinksAreNotFollowed) {
  TempDir dir;
  const std::string target = dir.file("elsewhere.vep");
  // The target is a valid file with two declared slots, so the link is the only reason for open to
  // refuse it.
  write_bytes(target, vept_bytes(300, 2));
  const std::string link = dir.file("base-0.vep");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto opened = VerbEndpointsStore::open(fs(), link);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), Kind::kIo);
  EXPECT_EQ(opened.error().os_error(), ELOOP);
  auto created = VerbEndpointsStore::create(fs(), link, 300);
  ASSERT_FALSE(created);
  // Create must fail before it truncates anything; following the link would have emptied or
  // rewritten the target, which the comparison below would catch.
  EXPECT_EQ(created.error().os_error(), ELOOP);
  EXPECT_EQ(read_bytes(target), vept_bytes(300, 2));  // untouched
}

}  // namespace vept_format_test
}  // namespace
}  // namespace tavrin::graph
