#include "metadata_index/lsm/memtable_field_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace tavrin::metadata_index::lsm {
namespace {
namespace memtable_field_table_test {

// A value text of `i`: short, empty, long (past a chunk), and shared
// prefixes, so that probes compare texts that differ only at their end.
std::string text_of(uint64_t i) {
  switch (i % 4) {
    case 0: return "v" + std::to_string(i);
    case 1: return i % 64 == 1 ? std::string() : "\x0Bs" + std::to_string(i);
    case 2: return std::string(300 + i % 700, 'x') + std::to_string(i);
    default: return std::string(40, 'p') + std::to_string(i);
  }
}

void expect_matches(const MemtableFieldTable& table,
                    const std::map<std::string, uint64_t>& ref,
                    const std::string& when) {
  ASSERT_EQ(table.size(), ref.size()) << when;
  std::map<std::string, uint64_t> seen;
  for (const auto& [value, entry] : table)
    EXPECT_TRUE(seen.emplace(std::string(value), entry.epoch).second) << when;
  EXPECT_EQ(seen, ref) << when;
  for (const auto& [value, epoch] : ref) {
    auto it = table.find(value);
    ASSERT_NE(it, table.end()) << when << " " << value.size();
    EXPECT_EQ(it->first, value) << when;
    EXPECT_EQ(it->second.epoch, epoch) << when;
  }
}

// Random upserts against a std::map, across index growth, reservations and
// copies; a copy is independent of its source both ways, and texts never
// written are not found.
TEST(MemtableFieldTable, MatchesAnOrderedReferenceAcrossGrowthAndCopies) {
  std::mt19937_64 rng(7);
  MemtableFieldTable table;
  std::map<std::string, uint64_t> ref;
  std::vector<std::pair<MemtableFieldTable, std::map<std::string, uint64_t>>>
      copies;
  EXPECT_EQ(table.find("v0"), table.end());
  for (uint64_t step = 1; step <= 6000; ++step) {
    // Keys drawn from a range that widens, so that most early writes hit
    // existing keys and later ones add.
    const std::string value = text_of(rng() % (50 + step / 2));
    bool created = false;
    LsmEntry& entry = table.upsert(value, &created);
    EXPECT_EQ(created, ref.count(value) == 0) << step;
    entry.epoch = step;
    (void)entry.additions.add(step, IdSpace::kU32);
    ref[value] = step;
    if (step % 997 == 0) table.reserve_more(rng() % 300);
    if (step % 1500 == 0) copies.emplace_back(table.copy(), ref);
  }
  expect_matches(table, ref, "live");
  for (uint64_t i = 0; i < 3000; i += 3)
    if (!ref.count(text_of(i) + "?"))
      EXPECT_EQ(table.find(text_of(i) + "?"), table.end());

  // Writing a copy leaves its source alone, and the reverse.
  auto& [copy, then] = copies.front();
  bool created = false;
  copy.upsert("only in the copy", &created).epoch = 1;
  then["only in the copy"] = 1;
  table.upsert(text_of(0), &created).epoch = 99999;
  ref[text_of(0)] = 99999;
  expect_matches(copy, then, "copy");
  expect_matches(table, ref, "source");
  for (size_t i = 1; i < copies.size(); ++i)
    expect_matches(copies[i].first, copies[i].second, "older copy");
  // A copy's entries are deep: the posting sides are its own.
  auto it = copies[1].first.find(text_of(0));
  if (it != copies[1].first.end())
    EXPECT_NE(it->second.epoch, 99999u);
}

// A table reserved ahead takes exactly that many new values without
// moving its rows (the write path keeps references across such a run).
TEST(MemtableFieldTable, ReservedRunKeepsRowAddresses) {
  MemtableFieldTable table;
  bool created = false;
  table.upsert("first", &created);
  table.reserve_more(45);
  const LsmEntry* first = &table.find("first")->second;
  for (int i = 0; i < 45; ++i) table.upsert("k" + std::to_string(i), &created);
  EXPECT_EQ(&table.find("first")->second, first);
  EXPECT_EQ(table.size(), 46u);
}

}  // namespace memtable_field_table_test
}  // namespace
}  // namespace tavrin::metadata_index::lsm
