// The shadow-page store's text templates and file-name rules.
#include "durable/shadow_store/shadow_store.h"

#include "test_util.h"

namespace tavrin::durable::shadow_store {
namespace {
namespace shadow_store_test {

// A brace that doesn't open a known, closed name is copied through and scanning goes on right
// after it. So in {{dir}} the first brace stays, {dir} becomes /d, and the last brace stays,
// giving {/d}.
TEST(ShadowStoreText, FillReplacesOnlyTheNamedPlaceholders) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"no placeholders", "no placeholders"},
      {"{dir}", "/d"},
      {"a {dir} b {gen}{gen} c", "a /d b 77 c"},
      {"{unknown} {dir", "{unknown} {dir"},
      {"{} {{dir}} {", "{} {/d} {"},
      {"{gen}x{dir}", "7x/d"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fill_text(c.text, {{"dir", "/d"}, {"gen", "7"}}), c.want)
        << c.text;
  // A value is copied as it is, never filled again.
  EXPECT_EQ(fill_text("{dir}", {{"dir", "{gen}"}, {"gen", "7"}}), "{gen}");
}

TEST(ShadowStoreFiles, StoreFileNamesOfOneExtension) {
  const struct {
    const char* name;
    bool store_file;
  } cases[] = {
      {"base-0.mkv", true},
      {"base-12.mkv", true},
      {"delta-1.log", true},
      {"delta-5.log.12.archive", true},
      {"base-0.bin", false},  // another store's base
      {"base-0.mkv.torn-17", false},
      {"delta-1.log.rotate-tmp", false},
      {"delta-5.log..archive", false},
      {"delta-5.log.x.archive", false},
      {"base-x.mkv", false},
      {"base-.mkv", false},
      {"base0.mkv", false},
      {"head", false},
      {"notes.txt", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_store_file_name(c.name, "mkv"), c.store_file) << c.name;
}

// Narrower than the store file check: the key picks the one pattern allowed, and an archived delta
// is refused. The number is checked as digits without being converted, so 18446744073709551617,
// which is 2^64 + 1, still passes. The whole name must match, which also rules out a path such as
// ../base-0.vep.
TEST(ShadowStoreFiles, OwnHeadNamesOfAKey) {
  const struct {
    const char* key;
    const char* name;
    bool own;
  } cases[] = {
      {"base", "base-0.vep", true},
      {"base", "base-0018.vep", true},
      {"delta", "delta-1.log", true},
      {"delta", "delta-18446744073709551617.log", true},  // digits only
      {"base", "delta-1.log", false},
      {"delta", "base-0.vep", false},
      {"base", "base-0.mkv", false},
      {"base", "base-0.vep.torn-5", false},
      {"base", "base--1.vep", false},
      {"base", "../base-0.vep", false},
      {"delta", "delta-1.log.3.archive", false},
      {"delta", "delta-1.log.rotate-tmp", false},
      {"delta", "delta-.log", false},
      {"other", "base-0.vep", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_own_head_name(c.key, c.name, "vep"), c.own)
        << c.key << " " << c.name;
}

// A store with its own threshold (4 MiB here, not the id stores' 8 MiB): the
// narration, the notice at open, the status row and the write brake all
// measure against it.
TEST(ShadowStoreDebt, AStoresOwnThresholdIsTheOneEveryMeasureUses) {
  constexpr uint64_t kMiB = 1 << 20;
  MaintenanceDebt debt;
  debt.threshold_bytes = 4 * kMiB;
  // The threshold is exclusive: a debt of exactly 4 MiB gives no line.
  EXPECT_FALSE(debt_narration(debt, 4 * kMiB, "verb-endpoints", "/s"));
  // 4 MiB is 4194304, so 52 bytes more gives the 4194356 in the text. The multiple is a whole
  // number, hence 1x.
  auto line = debt_narration(debt, 4 * kMiB + 52, "verb-endpoints", "/s");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("verb-endpoints maintenance debt at 4194356 bytes (1x "
                       "threshold)"),
            std::string::npos)
      << *line;
  EXPECT_TRUE(over_maintenance_threshold(4 * kMiB + 1, debt.threshold_bytes));
  EXPECT_FALSE(over_maintenance_threshold(4 * kMiB, debt.threshold_bytes));

  // A fresh debt, so that the multiple checked below can only come from the notice at open.
  MaintenanceDebt opened;
  opened.threshold_bytes = 4 * kMiB;
  auto notice = debt_notice_at_open(opened, 9 * kMiB, "verb-endpoints", "/s");
  ASSERT_TRUE(notice);
  EXPECT_NE(notice->find("(threshold 4194304)"), std::string::npos) << *notice;
  // 9 MiB over a 4 MiB threshold is 2.25, kept as the whole multiple 2.
  EXPECT_EQ(opened.narrated_multiple.load(), 2u);

  EXPECT_EQ(debt_status(debt, "verb-endpoints").threshold_bytes, 4 * kMiB);
  debt.consecutive_failures.store(3);
  // With three failures in a row recorded, the delta size decides. The limit is 32 MiB, eight
  // times this store's threshold, and unlike the threshold it is inclusive: one byte less leaves
  // the brake off.
  debt.delta_bytes.store(32 * kMiB - 1);
  EXPECT_FALSE(write_brake_possible(debt));
  debt.delta_bytes.store(32 * kMiB);
  EXPECT_TRUE(write_brake_possible(debt));
}

}  // namespace shadow_store_test
}  // namespace
}  // namespace tavrin::durable::shadow_store
