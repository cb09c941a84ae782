// The IUID slot file's header: both layouts field by field, the layout choice
// of version and id-space byte, and the whole-file checks in their order.
#include "id_mapping/int_to_uuid/int_to_uuid_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/coding.h"
#include "id_mapping/mapper/id_store_errors.h"
#include "test_util.h"

namespace tavrin::id_mapping::iuid {
namespace {
namespace int_to_uuid_format_test {

// The bytes start out zeroed, so a field a test leaves unwritten reads as zero. The vector's size
// stands for the file length that the checks measure against.
std::vector<std::byte> file_of(uint64_t bytes) {
  return std::vector<std::byte>(bytes, std::byte{0});
}

// Nothing here checks `at`, so a caller must keep all four bytes inside the vector.
uint32_t u32_at(const std::vector<std::byte>& f, size_t at) {
  return load_u32(f.data() + at);
}
uint64_t u64_at(const std::vector<std::byte>& f, size_t at) {
  return load_u64(f.data() + at);
}

// The fresh header is checked twice: byte by byte against literal offsets, then through
// read_header and validate_file. A position wrong in both the writer and the reader would
// therefore still show.
TEST(IuidFormat, FreshHeaderOfEachLayoutFieldByField) {
  struct Case {
    IdSpace space;
    uint32_t version;
    size_t capacity_at, entry_size_at;
    uint8_t byte36;
  };
  const Case cases[] = {
      {IdSpace::kU32, 1, 16, 24, 0},
      {IdSpace::kU64, 2, 24, 32, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(id_space_name(c.space));
    // Three slots make 4096 + 3 * 24 = 4168 bytes, exactly what a capacity of 3 needs, so
    // validate_file can accept the file at the end.
    auto f = file_of(kHeaderSize + 3 * kSlotSize);
    // Garbage that the fresh header must clear.
    std::memset(f.data() + 8, 0xAB, kHeaderSize - 8);
    // The garbage starts at byte 8 because the magic and version before it are compared directly
    // below.
    write_fresh_header(f, c.space, 3);

    EXPECT_EQ(std::memcmp(f.data(), "IUID", 4), 0);
    EXPECT_EQ(u32_at(f, 4), c.version);
    EXPECT_EQ(u64_at(f, c.capacity_at), 3u);
    EXPECT_EQ(u32_at(f, c.entry_size_at), 24u);
    EXPECT_EQ(static_cast<uint8_t>(f[36]), c.byte36);
    // Every other byte of the page is zero: next_int and live count too.
    for (size_t i = 8; i < kHeaderSize; ++i) {
      // The skipped ranges hold the values already checked above: bytes 16-23 and 24-27 in the
      // narrow layout, 24-31 and 32-35 in the wide one.
      if (i >= c.capacity_at && i < c.capacity_at + 8) continue;
      if (i >= c.entry_size_at && i < c.entry_size_at + 4) continue;
      if (i == 36) continue;
      // An assert stops at the first stray byte; otherwise a header left uncleared would report
      // thousands of failures.
      ASSERT_EQ(f[i], std::byte{0}) << "byte " << i;
    }

    const Header h = read_header(f);
    // The two zeros are next_int and the live count, since a new file has handed out nothing yet.
    EXPECT_EQ(h, (Header{c.version, c.space == IdSpace::kU64, 0, 0, 3, 24}));
    EXPECT_OK(validate_file(f));
  }
}

// Distinct values at both layouts' positions show which ones are read.
TEST(IuidFormat, VersionAndIdSpaceByteChooseTheLayout) {
  struct Case {
    uint32_t version;
    uint8_t byte36;
    bool wide;
  };
  const Case cases[] = {
      {1, 0, false},
      {1, 1, false},  // the byte alone does not make a narrow file wide
      {2, 1, true},
      {2, 0, false},  // version 2 without the byte reads narrow
      {2, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "version " << c.version << " byte36 " << int(c.byte36));
    // A bare header is enough because only read_header and layout_of run here. The capacities of 7
    // and 11 written below have no slots behind them, which validate_file would refuse.
    auto f = file_of(kHeaderSize);
    std::memcpy(f.data(), "IUID", 4);
    store_u32(f.data() + 4, c.version);
    // Narrow positions: next_int u32 @8, live u32 @12, capacity u64 @16,
    // entry_size u32 @24. Wide: next_int u64 @8, live u64 @16, capacity u64
    // @24, entry_size u32 @32.
    store_u64(f.data() + 8, 0x0000000500000003ull);  // narrow 3, live 5
    store_u64(f.data() + 16, 7);                     // narrow cap / wide live
    store_u64(f.data() + 24, 11);  // narrow entry_size / wide capacity
    store_u32(f.data() + 32, 13);  // wide entry_size
    // Byte 36 lies just past the wide entry_size at 32-35, so this store disturbs none of the
    // values above.
    f[36] = std::byte{c.byte36};
    const Header h = read_header(f);
    EXPECT_EQ(h.wide, c.wide);
    // Addresses are compared, so layout_of has to return a reference to one of the two shared
    // layout constants, not a copy.
    EXPECT_EQ(&layout_of(f), c.wide ? &kWideLayout : &kNarrowLayout);
    if (c.wide) {
      // Read as one u64, the same eight bytes give 5 * 2^32 + 3 = 21474836483, where the narrow
      // layout sees two separate counts.
      EXPECT_EQ(h.next_int, 0x0000000500000003ull);
      EXPECT_EQ(h.live_count, 7u);
      EXPECT_EQ(h.capacity_slots, 11u);
      EXPECT_EQ(h.entry_size, 13u);
    } else {
      EXPECT_EQ(h.next_int, 3u);
      EXPECT_EQ(h.live_count, 5u);
      EXPECT_EQ(h.capacity_slots, 7u);
      EXPECT_EQ(h.entry_size, 11u);
    }
  }
}

TEST(IuidFormat, SizesAndCapacities) {
  // (8388608 - 4096) / 24 leaves a remainder of 16 bytes, which is dropped: only whole slots
  // count.
  EXPECT_EQ(capacity_for_size(8388608), 349354u);
  EXPECT_EQ(capacity_for_size(4096), 0u);
  EXPECT_EQ(capacity_for_size(4119), 0u);
  EXPECT_EQ(capacity_for_size(4120), 1u);
  // A size below the header must give 0; an unsigned subtraction without that guard would wrap to
  // a huge capacity.
  EXPECT_EQ(capacity_for_size(100), 0u);
  EXPECT_EQ(size_for_capacity(8), 4288u);
  // The slots alone take UINT64_MAX - 15 bytes, so adding the 4096-byte header would overflow. A
  // wrapped result would look like a small file.
  EXPECT_EQ(size_for_capacity(UINT64_MAX / 24), UINT64_MAX);  // saturates
}

// Each row starts from a valid narrow header for 1000 slots and breaks one thing, by length or by
// edit. The last row breaks two, to show which check comes first.
TEST(IuidFormat, WholeFileChecksInTheirOrder) {
  struct Case {
    const char* name;
    uint64_t length;
    // Null means no edit, for rows where the length alone matters.
    void (*edit)(std::vector<std::byte>&);
    // Expected: ok, or kind + class + message.
    bool ok;
    BinaryIdMapperError::Kind kind;
    const char* torn;
    const char* message;
  };
  using K = BinaryIdMapperError::Kind;
  // This is 28096 bytes, so one slot less gives the 28072 quoted in a message below.
  constexpr uint64_t k1000Slots = 4096 + 24 * 1000;
  const Case cases[] = {
      {"below header", 100, nullptr, false, K::kTornAtOpen,
       "truncated-below-header",
       "torn at open (truncated-below-header): int_to_uuid file is 100 bytes "
       "(< 4096-byte header) — the create's set_len/header write never "
       "reached disk"},
      {"zero magic", k1000Slots, [](auto& f) { store_u32(f.data(), 0); }, false,
       K::kTornAtOpen, "zeroed-magic",
       "torn at open (zeroed-magic): int_to_uuid magic reads [0, 0, 0, 0] "
       "(expected [73, 85, 73, 68]) — the create's header page never reached "
       "disk"},
      {"bad magic", k1000Slots, [](auto& f) { f[3] = std::byte{'X'}; }, false,
       K::kInvalidFile, "",
       "invalid file: bad int_to_uuid magic: [73, 85, 73, 88]"},
      {"version 3", k1000Slots, [](auto& f) { store_u32(f.data() + 4, 3); },
       false, K::kInvalidFile, "",
       "invalid file: unsupported int_to_uuid version 3 (this build supports "
       "1 and 2)"},
      {"entry size", k1000Slots, [](auto& f) { store_u32(f.data() + 24, 23); },
       false, K::kInvalidFile, "",
       "invalid file: entry_size mismatch: file has 23, this build expects "
       "24"},
      {"one slot short", k1000Slots - 24, nullptr, false, K::kTornAtOpen,
       "truncated-body",
       "torn at open (truncated-body): int_to_uuid header capacity_slots 1000 "
       "exceeds the mapped file's real capacity 999 (28072 bytes) — the file "
       "is shorter than its own declared geometry"},
      {"capacity beyond any file", k1000Slots,
       [](auto& f) { store_u64(f.data() + 16, UINT64_MAX); }, false,
       K::kTornAtOpen, "truncated-body", nullptr},
      {"next_int at capacity", k1000Slots,
       [](auto& f) { store_u32(f.data() + 8, 1000); }, true, K::kIo, "",
       nullptr},
      {"next_int past capacity", k1000Slots,
       [](auto& f) { store_u32(f.data() + 8, 1001); }, false, K::kInvalidFile,
       "",
       "invalid file: int_to_uuid header next_int 1001 exceeds capacity_slots "
       "1000 — corrupted watermark; refusing to open (heal path: coordinated "
       "rebuild from canonical)"},
      {"live count past capacity", k1000Slots,
       [](auto& f) { store_u32(f.data() + 12, 1001); }, false, K::kInvalidFile,
       "",
       "invalid file: int_to_uuid header live count 1001 exceeds "
       "capacity_slots 1000 — corrupted count; refusing to open (heal path: "
       "coordinated rebuild from canonical)"},
      {"slack after the slots", k1000Slots + 23, nullptr, true, K::kIo, "",
       nullptr},
      // The first failing check decides: a zero magic hides a bad version.
      {"zero magic and version", k1000Slots,
       [](auto& f) {
         store_u32(f.data(), 0);
         store_u32(f.data() + 4, 9);
       },
       false, K::kTornAtOpen, "zeroed-magic", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = file_of(c.length);
    // The header declares 1000 slots whatever the length, which is how the row one slot short
    // comes to disagree with itself. The 100-byte row cannot hold a header and stays zeroed, yet
    // it must report truncation, so the length is checked before the magic.
    if (c.length >= kHeaderSize) write_fresh_header(f, IdSpace::kU32, 1000);
    // The edit has to follow the fresh header, which would otherwise overwrite the damage.
    if (c.edit) c.edit(f);
    auto r = validate_file(f);
    ASSERT_EQ(r.is_ok(), c.ok) << testing::error_text(r);
    // An accepted file has no error to inspect; the kind and class in those rows only fill the
    // fields.
    if (c.ok) continue;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().torn_class(), c.torn);
    // Rows with a null message still have their kind and torn class checked.
    if (c.message) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// In the wide layout the live count sits at byte 16, where the narrow one keeps its capacity.
// Reading narrow positions here would take 4 for the capacity and refuse next_int 10.
TEST(IuidFormat, WideChecksReadTheWidePositions) {
  constexpr uint64_t kLength = 4096 + 24 * 10;
  auto f = file_of(kLength);
  write_fresh_header(f, IdSpace::kU64, 10);
  store_u64(f.data() + 8, 10);  // next_int at capacity: accepted
  store_u64(f.data() + 16, 4);  // live count
  auto ok = validate_file(f);
  // The header fields below may be read only once the result is known to be ok.
  ASSERT_OK(ok);
  EXPECT_EQ(ok->next_int, 10u);
  EXPECT_EQ(ok->live_count, 4u);

  // The low 32 bits of 2^40 are all zero, so a check that read only a u32 would see next_int 0 and
  // accept the file.
  store_u64(f.data() + 8, uint64_t{1} << 40);  // above 32 bits, above cap
  auto bad = validate_file(f);
  ASSERT_FALSE(bad.is_ok());
  // Finding the full number in the message shows that the value was not cut to 32 bits on its way
  // into the error.
  EXPECT_NE(bad.error().message().find("next_int 1099511627776 exceeds"),
            std::string::npos);
}

}  // namespace int_to_uuid_format_test
}  // namespace
}  // namespace tavrin::id_mapping::iuid
