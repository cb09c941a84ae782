// The metadata index's handle on a durable mapper: answers while empty,
// UUID text forms, lookups both ways, live ints, installation and its
// id-space check, replacement while an operation holds the old mapper.
#include "id_mapping/mapper/shared_id_mapper.h"

#include <gtest/gtest.h>

#include <thread>

#include "durable/uuid_text.h"
#include "id_mapping/binary_id_mapper_test_util.h"
#include "test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace shared_id_mapper_test {

using namespace mapper_testing;
using ::tavrin::testing::TempDir;

std::string text_of(uint64_t n) { return durable::format_uuid(uuid(n)); }

std::string upper_without_hyphens(std::string text) {
  std::string out;
  for (char c : text)
    if (c != '-') out += static_cast<char>(std::toupper(c));
  return out;
}

TEST(SharedIdMapper, EmptyHandleAnswersAsIfNothingWereMapped) {
  SharedIdMapper handle;
  EXPECT_FALSE(handle.installed());
  EXPECT_EQ(handle.size(), 0u);
  auto none = handle.get_int(text_of(1));
  ASSERT_OK(none);
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_EQ(handle.get_uuid(0), std::nullopt);
  const uint64_t ints[] = {0, 1, 2};
  EXPECT_TRUE(handle.ints_to_uuids(ints).empty());
  EXPECT_TRUE(handle.live_ints().empty());
  EXPECT_EQ(handle.count_live_ints(ints), 0u);
  for (const std::string& text : {text_of(1), std::string("not a uuid")}) {
    auto refused = handle.get_or_assign(text);
    ASSERT_FALSE(refused.is_ok());
    EXPECT_EQ(refused.error().message(), "id mapper not injected");
  }
}

TEST(SharedIdMapper, OperationsOverAnInstalledMapper) {
  TempDir dir;
  auto mapper = open_mapper(small_params(dir.path()));
  ASSERT_TRUE(mapper);
  SharedIdMapper handle;
  ASSERT_OK(handle.install(mapper, IdSpace::kU32));
  for (uint64_t n = 0; n < 5; ++n) {
    auto minted = handle.get_or_assign(text_of(n));
    ASSERT_OK(minted);
    EXPECT_EQ(*minted, n);
  }
  ASSERT_OK(mapper->remove(uuid(2)));  // the handle sees the mapper's writes

  // Any case, hyphens optional, on the way in; lowercase 8-4-4-4-12 out.
  auto same = handle.get_int(upper_without_hyphens(text_of(3)));
  ASSERT_OK(same);
  EXPECT_EQ(*same, 3u);
  EXPECT_EQ(handle.get_uuid(3), text_of(3));
  EXPECT_EQ(handle.get_uuid(2), std::nullopt);
  EXPECT_EQ(handle.get_uuid(99), std::nullopt);

  const std::string short_text = text_of(1).substr(0, 35);  // 31 digits
  auto absent = handle.get_int(short_text);
  ASSERT_OK(absent);
  EXPECT_EQ(*absent, std::nullopt);
  auto refused = handle.get_or_assign(short_text);
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.error().message(),
            "invalid UUID string " + short_text +
                ": expected 32 hex digits (hyphens optional)");

  const uint64_t asked[] = {2, 4, 99, 0};
  EXPECT_EQ(handle.ints_to_uuids(asked),
            (std::vector<std::string>{text_of(4), text_of(0)}));
  const uint64_t thrice[] = {1, 1, 1, 2};
  EXPECT_EQ(handle.count_live_ints(thrice), 3u);
  EXPECT_EQ(handle.live_ints(), (std::vector<uint64_t>{0, 1, 3, 4}));
  EXPECT_EQ(handle.size(), 4u);
  EXPECT_EQ(handle.mapper(), mapper);
}

TEST(SharedIdMapper, PageAnswersAsTheCallsOneByOne) {
  TempDir dir;
  auto mapper = open_mapper(small_params(dir.path()));
  ASSERT_TRUE(mapper);
  SharedIdMapper handle;
  const std::string first = text_of(1), again = upper_without_hyphens(first),
                    known = text_of(5), later = text_of(2);
  const std::string short_text = later.substr(0, 35);
  std::vector<std::string_view> texts = {first, known, again, later, short_text,
                                         text_of(3)};
  // Without a mapper the first row fails; an empty page answers nothing.
  auto none = handle.get_or_assign_page(texts);
  EXPECT_EQ(none.done, 0u);
  EXPECT_EQ(none.error.message(), "id mapper not injected");
  EXPECT_OK(handle.get_or_assign_page({}).error);

  ASSERT_OK(handle.install(mapper, IdSpace::kU32));
  ASSERT_OK(handle.get_or_assign(known));  // int 0
  auto page = handle.get_or_assign_page(texts);
  // A UUID seen again (in another form) gets its first row's int, as does
  // a mapped one; rows stop at the text that is no UUID, with
  // get_or_assign's text, and the row after it mints nothing.
  EXPECT_EQ(page.done, 4u);
  EXPECT_EQ(page.ints, (std::vector<uint64_t>{1, 0, 1, 2}));
  EXPECT_EQ(page.known, (std::vector<uint8_t>{0, 1, 1, 0}));
  EXPECT_EQ(page.error.message(),
            handle.get_or_assign(short_text).error().message());
  auto after = handle.get_int(text_of(3));
  ASSERT_OK(after);
  EXPECT_EQ(*after, std::nullopt);
  // Every row minted now answers known, with its int.
  texts.resize(4);
  auto repeat = handle.get_or_assign_page(texts);
  EXPECT_OK(repeat.error);
  EXPECT_EQ(repeat.done, 4u);
  EXPECT_EQ(repeat.ints, page.ints);
  EXPECT_EQ(repeat.known, (std::vector<uint8_t>{1, 1, 1, 1}));
}

TEST(SharedIdMapper, InstallRefusesAnotherIdSpaceAndKeepsItsMapper) {
  TempDir dir;
  auto narrow = open_mapper(small_params(dir.path() + "/a", IdSpace::kU32));
  auto wide = open_mapper(small_params(dir.path() + "/b", IdSpace::kU64));
  ASSERT_TRUE(narrow && wide);
  SharedIdMapper handle;
  Status refused = handle.install(wide, IdSpace::kU32);
  EXPECT_EQ(refused.message(),
            "setIdMapper: IdSpace mismatch — metadata index is U32, mapper "
            "is U64");
  EXPECT_FALSE(handle.installed());
  ASSERT_OK(handle.install(narrow, IdSpace::kU32));
  EXPECT_FALSE(handle.install(wide, IdSpace::kU32).is_ok());
  EXPECT_EQ(handle.mapper(), narrow);
  // The handle holds its own reference: the mapper outlives its opener.
  ASSERT_OK(narrow->get_or_assign(uuid(7)));
  narrow.reset();
  EXPECT_EQ(handle.get_uuid(0), text_of(7));
}

TEST(SharedIdMapper, ReplacementWhileReadersRun) {
  TempDir dir;
  auto first = open_mapper(small_params(dir.path() + "/a"));
  auto second = open_mapper(small_params(dir.path() + "/b"));
  ASSERT_TRUE(first && second);
  ASSERT_OK(first->get_or_assign(uuid(1)));
  ASSERT_OK(second->get_or_assign(uuid(2)));
  SharedIdMapper handle;
  ASSERT_OK(handle.install(first, IdSpace::kU32));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Each answer comes whole from one mapper or the other.
        const auto text = handle.get_uuid(0);
        if (text != text_of(1) && text != text_of(2)) ++wrong;
      }
    });
  for (int i = 0; i < 2000; ++i)
    ASSERT_OK(handle.install(i % 2 ? first : second, IdSpace::kU32));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0u);
}

}  // namespace shared_id_mapper_test
}  // namespace
}  // namespace tavrin::id_mapping
