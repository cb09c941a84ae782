#include "vector/index_file/dkan_format.h"

#include "common/coding.h"

namespace tavrin::vector {

std::optional<SectionLayout> SectionLayout::of(const DiskAnnHeader& h) {
  SectionLayout l;
  uint64_t t;
  bool over = false;
  over |= __builtin_mul_overflow(uint64_t{h.m}, uint64_t{h.ksub}, &t);
  over |= __builtin_mul_overflow(t, uint64_t{h.dsub}, &t);
  over |= __builtin_mul_overflow(t, uint64_t{4}, &l.codebook_length);
  l.codes_length = uint64_t{h.n} * h.m;  // two u32: fits
  over |= __builtin_mul_overflow(uint64_t{h.n} * h.max_degree, uint64_t{4},
                                 &l.adjacency_length);
  over |= __builtin_mul_overflow(uint64_t{h.n} * h.dim, uint64_t{4},
                                 &l.vectors_length);
  l.codebook_offset = kDkanHeaderSize;
  over |= __builtin_add_overflow(l.codebook_offset, l.codebook_length,
                                 &l.codes_offset);
  over |= __builtin_add_overflow(l.codes_offset, l.codes_length,
                                 &l.adjacency_offset);
  over |= __builtin_add_overflow(l.adjacency_offset, l.adjacency_length,
                                 &l.vectors_offset);
  over |= __builtin_add_overflow(l.vectors_offset, l.vectors_length, &l.total);
  if (over) return std::nullopt;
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
