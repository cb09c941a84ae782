// Column revival records: any bytes are applied whole or refused whole; what
// is applied reads back as records that another store takes to the same
// bytes.
#include <cstdlib>
#include <vector>

#include "column_store/column_store.h"
#include "fuzz_check.h"

namespace {

using tavrin::column_store::ColumnStore;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ColumnStore store;
  store.delete_entity("f", 0);  // a record of entity 0 is skipped
  auto skipped = store.restore_revived("f", {data, size});
  if (!skipped) {
    FUZZ_CHECK(size % 16 != 0);
    FUZZ_CHECK(store.revived_pairs("f").empty());
    FUZZ_CHECK(store.generation() == 1);
    return 0;
  }
  const std::vector<uint8_t> pairs = store.revived_pairs("f");
  FUZZ_CHECK(pairs.size() % 16 == 0 && pairs.size() <= size);
  ColumnStore other;
  FUZZ_CHECK(other.restore_revived("f", pairs).value() == 0);
  FUZZ_CHECK(other.revived_pairs("f") == pairs);
  return 0;
}
