/*
 * Computes where each section lies from the header alone, and converts the header to and from its
 * bytes. Encoder and decoder must agree on the field order, since position is all that identifies
 * a field.
 */
#include "vector/index_file/dkan_format.h"

#include "common/coding.h"
#include "common/format_head.h"

namespace tavrin::vector {

std::optional<SectionLayout> SectionLayout::of(const DiskAnnHeader& h) {
  SectionLayout l;
  l.codebook_offset = kDkanHeaderSize;
  // A product of two u32 fits; the section length may not.
  SectionRun run(l.codebook_offset);
  l.codes_offset = run.add_array(uint64_t{h.m} * h.ksub, uint64_t{h.dsub} * 4);
  l.adjacency_offset = run.add_array(h.n, h.m);
  l.vectors_offset = run.add_array(uint64_t{h.n} * h.max_degree, 4);
  l.total = run.add_array(uint64_t{h.n} * h.dim, 4);
  // Checked once after the last array, and before any offset is used. For n = 3, m = 2, ksub = 4,
  // dsub = 1, max_degree = 2, dim = 2 the offsets are 4096, 4128, 4134 and 4158, with total 4182.
  if (run.wrapped()) return std::nullopt;
  l.codebook_length = l.codes_offset - l.codebook_offset;
  l.codes_length = l.adjacency_offset - l.codes_offset;
  l.adjacency_length = l.vectors_offset - l.adjacency_offset;
  l.vectors_length = l.total - l.vectors_offset;
  return l;
}

void encode_dkan_header(const DiskAnnHeader& h, std::byte* page) {
  const uint32_t fields[9] = {kDkanMagic, h.version,    h.dim,
                              h.n,        h.m,          h.ksub,
                              h.dsub,     h.max_degree, h.entry_point};
  for (size_t i = 0; i < 9; ++i) store_u32(page + 4 * i, fields[i]);
}

DiskAnnHeader decode_dkan_header(const std::byte* page) {
  DiskAnnHeader h;
  h.version = load_u32(page + 4);
  h.dim = load_u32(page + 8);
  h.n = load_u32(page + 12);
  h.m = load_u32(page + 16);
  h.ksub = load_u32(page + 20);
  h.dsub = load_u32(page + 24);
  h.max_degree = load_u32(page + 28);
  h.entry_point = load_u32(page + 32);
  return h;
}

}  // namespace tavrin::vector
