// Texts of the MKV1, store and mapper errors, and how they wrap one another.
#include "id_mapping/mapper/id_store_errors.h"

#include <cerrno>

#include "test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace id_store_errors_test {

// Pairs each factory call with the exact text it must render. The I/O texts include the system's
// own errno wording and number, here those of Linux.
TEST(MmapKvError, Renderings) {
  const std::pair<MmapKvError, const char*> cases[] = {
      {MmapKvError::io(Status::from_errno(ENOSPC)),
       "i/o: No space left on device (os error 28)"},
      {MmapKvError::invalid_file("x"), "invalid file: x"},
      {MmapKvError::dimension_overflow("x"), "dimension overflow: x"},
      {MmapKvError::directory_full(12),
       "directory full: global_depth reached configured max (12)"},
      {MmapKvError::inconsistent_header("x"), "inconsistent header: x"},
      {MmapKvError::recovery_corruption("x"),
       "crash recovery surfaced corruption: x"},
      {MmapKvError::store_unreadable("x"), "store unreadable: x"},
      {MmapKvError::torn_at_open("zeroed-magic", "x"),
       "torn at open (zeroed-magic): x"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
  // The errno can be read back as a number, so callers need not parse the message.
  EXPECT_EQ(MmapKvError::io(Status::from_errno(ENOSPC)).os_error(), ENOSPC);
}

// Each rendering is the store's name, the kind of failure and then the inner text unchanged, so
// messages from lower layers stay readable when they are wrapped.
TEST(ShadowPageKvError, RenderingsAndTheWrappedBaseError) {
  EXPECT_EQ(ShadowPageKvError::io(Status::from_errno(EACCES)).message(),
            "shadow_page_mmap_kv I/O: Permission denied (os error 13)");
  EXPECT_EQ(ShadowPageKvError::head_pointer("pointer_file I/O: x").message(),
            "shadow_page_mmap_kv head pointer: pointer_file I/O: x");
  EXPECT_EQ(ShadowPageKvError::delta_log("rotating_log I/O: x").message(),
            "shadow_page_mmap_kv delta log: rotating_log I/O: x");
  EXPECT_EQ(
      ShadowPageKvError::invariant("head names a base but no delta").message(),
      "shadow_page_mmap_kv invariant: head names a base but no delta");
  // The base-store error is kept as an object besides being rendered: the message nests both
  // texts, and base_error() still gives the inner kind.
  auto base = ShadowPageKvError::base_store(MmapKvError::directory_full(20));
  EXPECT_EQ(base.message(),
            "shadow_page_mmap_kv base store: directory full: global_depth "
            "reached configured max (20)");
  ASSERT_NE(base.base_error(), nullptr);
  EXPECT_EQ(base.base_error()->kind(), MmapKvErrorKind::kDirectoryFull);
  // Other kinds carry no inner error, so callers must test the pointer for null before using it.
  EXPECT_EQ(ShadowPageKvError::invariant("x").base_error(), nullptr);
}

TEST(BinaryIdMapperError, Renderings) {
  // The order of the rows matters: the loop below expects row n to have the kind with numeric
  // value n. A new kind needs its row at the matching position.
  const std::pair<BinaryIdMapperError, std::string> cases[] = {
      {BinaryIdMapperError::io(Status::from_errno(EIO)),
       "i/o: Input/output error (os error 5)"},
      {BinaryIdMapperError::invalid_file("delta append: x"),
       "invalid file: delta append: x"},
      {BinaryIdMapperError::kv(MmapKvError::store_unreadable("y")),
       "kv: store unreadable: y"},
      {BinaryIdMapperError::shadow_page_kv(ShadowPageKvError::invariant("z")),
       "shadow-page kv: shadow_page_mmap_kv invariant: z"},
      {BinaryIdMapperError::shadow_page_i2u("t"), "shadow-page i2u: t"},
      {BinaryIdMapperError::int_overflow(4294967294),
       "int overflow: assigned more than 4294967294 ints"},
      {BinaryIdMapperError::uuid_length(15),
       "uuid bytes must be exactly 16 (got 15)"},
      {BinaryIdMapperError::invalid_uuid("abc"),
       "invalid UUID string abc: expected 32 hex digits (hyphens optional)"},
      {BinaryIdMapperError::int_to_uuid_too_small(70, 64),
       "int_to_uuid file too small to hold int 70: file has 64 slots"},
      {BinaryIdMapperError::inconsistency_at_open("u"),
       "inconsistency at open: u"},
      {BinaryIdMapperError::write_brake("v"), "id-mapper write brake: v"},
      {BinaryIdMapperError::torn_at_open("truncated-body", "w"),
       "torn at open (truncated-body): w"},
      {BinaryIdMapperError::restore_refused("q"),
       "id-mapper restore refused: q"},
  };
  // Counts along with the rows: io must be 0, invalid_file 1, kv 2, and so on up to
  // restore_refused at 12. Reordering the enumerators therefore fails here even when the texts are
  // unchanged. The macro evaluates kind++ once per row, and the streamed text names the row that
  // failed.
  uint8_t kind = 0;
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.message(), text);
    EXPECT_EQ(static_cast<uint8_t>(error.kind()), kind++) << text;
  }
  // Two layers of wrapping: the mapper error holds a store error, which holds the MmapKvError.
  // Each layer is checked for null before the next is reached, and the innermost kind must
  // survive.
  auto wrapped = BinaryIdMapperError::shadow_page_kv(
      ShadowPageKvError::base_store(MmapKvError::dimension_overflow("d")));
  ASSERT_NE(wrapped.shadow_page_kv_error(), nullptr);
  ASSERT_NE(wrapped.shadow_page_kv_error()->base_error(), nullptr);
  EXPECT_EQ(wrapped.shadow_page_kv_error()->base_error()->kind(),
            MmapKvErrorKind::kDimensionOverflow);
}

// The five errors built and rendered in the first half are reused in the second, where
// from_int_to_uuid converts them to mapper errors.
TEST(ShadowPageI2uError, RenderingsAndTheMappersView) {
  auto io = ShadowPageI2uError::io(Status::from_errno(EROFS));
  EXPECT_EQ(io.message(),
            "shadow_page_i2u_store I/O: Read-only file system (os error 30)");
  auto head =
      ShadowPageI2uError::head_pointer("pointer_file: malformed line 1: x");
  EXPECT_EQ(head.message(),
            "shadow_page_i2u_store head pointer: pointer_file: malformed "
            "line 1: x");
  auto log = ShadowPageI2uError::delta_log("rotating_log header: h");
  EXPECT_EQ(log.message(),
            "shadow_page_i2u_store delta log: rotating_log header: h");
  auto invariant = ShadowPageI2uError::invariant("i");
  EXPECT_EQ(invariant.message(), "shadow_page_i2u_store invariant: i");
  // Here the inner error is itself a BinaryIdMapperError, the type the conversion below returns,
  // so the mapper can hand it back without another layer.
  auto base = ShadowPageI2uError::base_store(
      BinaryIdMapperError::torn_at_open("zeroed-magic", "m"));
  EXPECT_EQ(base.message(),
            "shadow_page_i2u_store base store: torn at open (zeroed-magic): m");

  // The mapper keeps I/O as I/O, passes the base-store error through and
  // carries everything else as text.
  auto mapped_io = BinaryIdMapperError::from_int_to_uuid(io);
  EXPECT_EQ(mapped_io.kind(), BinaryIdMapperError::Kind::kIo);
  EXPECT_EQ(mapped_io.os_error(), EROFS);
  EXPECT_EQ(mapped_io.message(), "i/o: Read-only file system (os error 30)");
  // The result has the kind and torn class of the wrapped error, not kShadowPageI2u, so code that
  // reacts to a torn file sees the same error as without the store in between.
  auto mapped_base = BinaryIdMapperError::from_int_to_uuid(base);
  EXPECT_EQ(mapped_base.kind(), BinaryIdMapperError::Kind::kTornAtOpen);
  EXPECT_EQ(mapped_base.torn_class(), "zeroed-magic");
  // These three kinds become one, so only the text still tells them apart. The whole store message
  // stays behind the new prefix, as in "shadow-page i2u: shadow_page_i2u_store invariant: i".
  for (const auto& e : {head, log, invariant}) {
    auto m = BinaryIdMapperError::from_int_to_uuid(e);
    EXPECT_EQ(m.kind(), BinaryIdMapperError::Kind::kShadowPageI2u);
    EXPECT_EQ(m.message(), "shadow-page i2u: " + e.message());
  }
}

}  // namespace id_store_errors_test
}  // namespace
}  // namespace tavrin::id_mapping
