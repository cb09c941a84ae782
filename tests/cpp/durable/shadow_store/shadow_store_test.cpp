// The shadow-page store's text templates and file-name rules.
#include "durable/shadow_store/shadow_store.h"

#include "test_util.h"

namespace tavrin::shadow_store {
namespace {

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

}  // namespace
}  // namespace tavrin::shadow_store
