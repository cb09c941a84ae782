// Table files under power cuts: every acknowledged table opens whole and
// verified; a table in flight is either absent or whole, never torn.
#include <string>
#include <vector>

#include "metadata_index/lsm/table_reader.h"
#include "metadata_index/lsm/table_writer.h"
#include "support/power_cut.h"
#include "test_util.h"

namespace tavrin::metadata_index::lsm {
namespace {
namespace table_file_power_cut_test {

// Row i of table n holds the single id n * 1000 + i under the value 100000 + i, so a lookup tells
// which table was read: row 7 of table 2 gives 2007. The fixed width of six digits keeps the rows
// in key order.
std::vector<uint8_t> table_of(uint64_t n) {
  std::vector<LsmKeyedEntry> rows(200);
  for (uint64_t i = 0; i < rows.size(); ++i) {
    rows[i].field = "f";
    rows[i].value = std::to_string(100000 + i);
    if (!rows[i].additions.add(n * 1000 + i).is_ok()) std::abort();
    rows[i].epoch = n;
  }
  return *write_sstable(rows, {10, IdSpace::kU32, true});
}

TEST(TableFilePowerCut, AcknowledgedTablesOpenWholeInFlightOnesAreAbsentOrWhole) {
  auto work = [](durable::FileSystem& fs, const std::string& dir,
                 const std::function<void(const uint64_t&)>& ack) {
    for (uint64_t n = 1; n <= 3; ++n) {
      if (!write_table_file(fs, dir + "/t" + std::to_string(n) + ".sst",
                            table_of(n))
               .is_ok())
        return;
      // The ack comes after the write has succeeded, and the first failure ends the loop, so the
      // acks are an unbroken run from 1 and the last one is also their count.
      ack(n);
    }
  };
  auto check = [](const std::vector<uint64_t>& acks, const std::string& dir) {
    const uint64_t acked = acks.empty() ? 0 : acks.back();
    auto& fs = durable::posix_file_system();
    for (uint64_t n = 1; n <= 3; ++n) {
      const std::string path = dir + "/t" + std::to_string(n) + ".sst";
      auto reader = LsmSstableReader::open_mmap(fs, path);
      if (n <= acked) {
        ASSERT_TRUE(reader.is_ok()) << n << ": " << reader.error().message();
      } else if (fs.stat(path)->exists) {
        EXPECT_EQ(n, acked + 1);  // only the table in flight may have landed
        EXPECT_TRUE(reader.is_ok()) << n << ": " << reader.error().message();
      }
      // Opening alone isn't enough: row 7 must hold this table's own id, both for acknowledged
      // tables and for one in flight that landed whole.
      if (reader.is_ok()) {
        auto hit = (*reader)->lookup("f", "100007", "check");
        ASSERT_TRUE(hit.is_ok() && hit->has_value());
        EXPECT_EQ((*hit)->additions.to_vector(),
                  std::vector<uint64_t>{n * 1000 + 7});
      }
    }
  };
  testing::for_each_power_cut<uint64_t>(work, check);
}

}  // namespace table_file_power_cut_test
}  // namespace
}  // namespace tavrin::metadata_index::lsm
