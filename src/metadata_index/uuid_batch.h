// The UUID texts of a large set of entity ints, looked up and formatted on
// the shared pool: the read paths that return thousands of UUIDs (a filter's
// whole result) spend most of their native time in these lookups.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "codecs/posting_list.h"
#include "durable/uuid_text.h"
#include "id_mapping/mapper/binary_id_mapper.h"

namespace tavrin::metadata_index {

// Looks every int of `set` up in the mapper and hands the UUID texts of the
// mapped ones to `out` in ascending int order, through append_texts in a few
// large parts. A set of at least 4 * slice_ints ints (65,536 by default) is
// split into slices of at least slice_ints that the pool's workers look up
// and format side by side, each into its own part of one buffer; the
// calling thread then passes the parts on in order. A smaller set is done
// on the calling thread alone. Ints without a UUID are skipped and, when
// `unmapped` is given, appended to it in ascending order. Returns how many
// ints were mapped. Safe while other threads read or write the mapper (each
// lookup batch holds the store's read lock).
inline constexpr size_t kUuidSliceInts = 16384;

// The buffers of the sliced path, kept between calls by their owner so that
// a large result does not fault in and unmap fresh pages on every call.
// Buffers above kKeptBytes are freed after use. One call holds them at a
// time; a call that finds them held uses buffers of its own.
class UuidBatchScratch {
 public:
  static constexpr size_t kKeptBytes = 32u << 20;

 private:
  friend class UuidScratchHold;
  std::atomic<bool> held_{false};
  std::vector<uint64_t> ints_;
  std::unique_ptr<char[]> texts_;
  size_t texts_size_ = 0;
};

uint64_t append_mapped_uuid_texts(const id_mapping::BinaryIdMapper& mapper,
                                  const codecs::PostingList& set,
                                  durable::UuidSink& out,
                                  std::vector<uint64_t>* unmapped,
                                  size_t slice_ints = kUuidSliceInts,
                                  UuidBatchScratch* scratch = nullptr);

}  // namespace tavrin::metadata_index
