// Helpers of the int_to_uuid store tests: UUIDs by number, crafted delta-log
// records and crafted base files, head files written by hand.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "durable/rotating_log.h"
#include "id_mapping/int_to_uuid/int_to_uuid_delta_format.h"
#include "id_mapping/int_to_uuid/int_to_uuid_base.h"
#include "id_mapping/int_to_uuid/shadow_page_i2u_store.h"
#include "test_util.h"

namespace tavrin::id_mapping::i2u_testing {

inline durable::FileSystem& fs() { return durable::posix_file_system(); }

// 4096 + 1536 = 5632 bytes.
inline constexpr uint64_t kSmallBase = 4096 + 24 * 64;  // 64 slots

// The number fills bytes 0 to 7, lowest byte first, so different numbers give different UUIDs: 258
// gives u[0] = 2 and u[1] = 1. The two fixed bytes keep uuid_of(0) from being all zeros.
inline UuidBytes uuid_of(uint64_t n) {
  UuidBytes u{};
  for (int i = 0; i < 8; ++i) u[i] = uint8_t(n >> (8 * i));
  u[8] = 0x4E;
  u[15] = 0xD1;
  return u;
}

// A failed open is recorded as a test failure and returns nullptr, so the caller must check the
// pointer before using it. EXPECT is used because ASSERT macros cannot return from a function with
// a result.
inline std::unique_ptr<ShadowPageI2uStore> open_store(
    const std::string& dir, IdSpace space = IdSpace::kU32,
    uint64_t size = kSmallBase) {
  auto r = ShadowPageI2uStore::open_or_create(fs(), dir, size, space);
  EXPECT_TRUE(r.is_ok()) << testing::error_text(r);
  if (!r.is_ok()) return nullptr;
  return std::move(*r);
}

// The UUID follows from the int, so a test can recompute the expected value with uuid_of.
inline I2uRecord put_record(uint64_t sequence, uint64_t entity_int,
                            uint64_t tag = 0) {
  return {sequence, entity_int, uuid_of(entity_int), tag, I2uRecordKind::kPut};
}
// The UUID field is value-initialised, so its bytes are all zero.
inline I2uRecord tombstone_record(uint64_t sequence, uint64_t entity_int,
                                  uint64_t tag = 0) {
  return {sequence, entity_int, {}, tag, I2uRecordKind::kTombstone};
}

// Appends records to a closed store's delta log (created when missing).
inline void append_records(const std::string& log_path,
                           const std::vector<I2uRecord>& records) {
  // Records are written in the order given and with the sequence numbers they carry; nothing here
  // checks for gaps or repeats, which lets a test craft unusual logs.
  auto opened = durable::RotatingLog::open_fixed_log(
      fs(), log_path, durable::LogUse::kIntToUuid);
  ASSERT_TRUE(opened.is_ok()) << opened.error().message();
  for (const I2uRecord& r : records) {
    // A failed ASSERT leaves only this helper, so the calling test goes on running unless it
    // checks for the failure itself.
    auto s = opened->log.append_fixed_record(encode_i2u_record(r));
    ASSERT_OK(s);
  }
}

// The records of a closed store's delta log.
inline std::vector<I2uRecord> read_records(const std::string& log_path) {
  std::vector<I2uRecord> out;
  // If the open fails, the result is an empty vector plus a recorded failure, so an empty result
  // alone does not prove that the log is empty.
  auto opened = durable::RotatingLog::open_fixed_log(
      fs(), log_path, durable::LogUse::kIntToUuid);
  EXPECT_TRUE(opened.is_ok()) << opened.error().message();
  if (opened.is_ok())
    for (const auto& f : opened->records) out.push_back(decode_i2u_record(f));
  return out;
}

// Writes a base file at `path` with `capacity` slots, the given live ints
// (UUID uuid_of(i)), and header next_int / live count as given.
inline void write_base(const std::string& path, IdSpace space,
                       uint64_t capacity, const std::vector<uint64_t>& live,
                       uint64_t next_int) {
  // Clears away a file left from an earlier call; remove does not complain when there is none.
  std::filesystem::remove(path);
  auto base =
      IuidBase::create(fs(), path, iuid::size_for_capacity(capacity), space,
                       /*reserved_slots=*/capacity);
  ASSERT_TRUE(base.is_ok()) << base.error().message();
  // Int i goes into slot i. The live count is simply the length of the list, so a repeated int
  // would be counted twice, and next_int is not compared with the list.
  for (uint64_t i : live) (*base)->write_slot(i, uuid_of(i));
  (*base)->set_live_count(live.size());
  (*base)->raise_next_int(next_int);
  ASSERT_TRUE((*base)->sync().is_ok());
}

inline void write_text(const std::string& path, const std::string& text) {
  // Replaces any earlier content. The stream is a temporary that closes at the end of this
  // statement, so the text is in the file when the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_text(const std::string& path) {
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string head_text(const std::string& base, const std::string& delta,
                             const std::string& generation) {
  // The lines come out as base, generation, delta while the parameters run base, delta,
  // generation. All three are strings, so swapped arguments still compile; it also lets a test
  // write a generation that is not a number.
  return "# tavrin pointer file\nbase=" + base +
         "\ncurrent_generation=" + generation + "\ndelta=" + delta + "\n";
}

inline uint64_t file_size(const std::string& path) {
  // Throws when the file does not exist.
  return std::filesystem::file_size(path);
}

inline bool exists(const std::string& path) {
  return std::filesystem::exists(path);
}

// Names in `dir` that start with `prefix`.
inline std::vector<std::string> names_with_prefix(const std::string& dir,
                                                  const std::string& prefix) {
  // Directory iteration has no defined order, so callers must not rely on the order of the names.
  // Subdirectories are not searched.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(prefix)) out.push_back(n);
  }
  return out;
}

}  // namespace tavrin::id_mapping::i2u_testing
