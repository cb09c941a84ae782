// Small index files for the vector tests: an index described field by field
// (header, codebook, codes, rows, vectors) and put together through the
// image writer, so that tests can build exactly the file they need.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "durable/file_system.h"
#include "vector/index_file/dkan_image.h"
#include "vector/neighbor_rows.h"
#include "vector/pq.h"
#include "vector/search/searcher.h"

namespace tavrin::vector::test_index {

struct TestIndex {
  DiskAnnHeader header;
  std::vector<float> centroids;             // m * ksub * dsub
  std::vector<uint8_t> codes;               // n * m
  std::vector<std::vector<uint32_t>> rows;  // n rows, each <= max_degree
  std::vector<float> vectors;               // n * dim
};

// An index without PQ over `vectors` (dim floats each) and `rows`.
inline TestIndex plain_index(uint32_t dim, std::vector<float> vectors,
                             std::vector<std::vector<uint32_t>> rows,
                             uint32_t max_degree, uint32_t entry_point) {
  TestIndex index;
  index.header.dim = dim;
  index.header.n = static_cast<uint32_t>(rows.size());
  index.header.max_degree = max_degree;
  index.header.entry_point = entry_point;
  index.vectors = std::move(vectors);
  index.rows = std::move(rows);
  return index;
}

// The same with a PQ codebook trained on the vectors and their codes.
inline TestIndex pq_index(uint32_t dim, std::vector<float> vectors,
                          std::vector<std::vector<uint32_t>> rows,
                          uint32_t max_degree, uint32_t entry_point, uint32_t m,
                          uint32_t ksub) {
  TestIndex index = plain_index(dim, std::move(vectors), std::move(rows),
                                max_degree, entry_point);
  InMemoryVectorSource source(index.vectors, dim);
  PqConfig config;
  config.m = m;
  config.ksub = ksub;
  config.iterations = 4;
  auto codebook = train_pq(source, config);
  EXPECT_TRUE(codebook.is_ok());
  auto codes = encode_all(*codebook, source);
  EXPECT_TRUE(codes.is_ok());
  index.header.m = m;
  index.header.ksub = ksub;
  index.header.dsub = dim / m;
  index.centroids = codebook->centroids;
  index.codes.assign(codes->data(), codes->data() + codes->size());
  return index;
}

inline FlatGraph flat_graph_of(const TestIndex& index) {
  FlatGraph graph;
  graph.n = index.header.n;
  graph.max_degree = index.header.max_degree;
  graph.adjacency =
      std::move(CheckedBuffer<uint32_t>::zeroed(graph.n * graph.max_degree))
          .value();
  graph.counts = std::move(CheckedBuffer<uint32_t>::zeroed(graph.n)).value();
  for (uint64_t r = 0; r < graph.n; ++r) {
    for (uint64_t j = 0; j < graph.max_degree; ++j)
      graph.adjacency[r * graph.max_degree + j] =
          j < index.rows[r].size() ? index.rows[r][j] : kEmptySlot;
    graph.counts[r] = static_cast<uint32_t>(index.rows[r].size());
  }
  return graph;
}

// The file image of `index`, through the image writer.
inline std::vector<std::byte> image_of(const TestIndex& index) {
  auto image = DkanImage::create(index.header);
  EXPECT_TRUE(image.is_ok());
  if (index.header.m != 0) {
    DiskAnnCodebook codebook;
    codebook.shape = {index.header.dim, index.header.m, index.header.ksub,
                      index.header.dsub};
    codebook.centroids = index.centroids;
    EXPECT_FALSE(image->put_codebook(codebook).has_value());
    EXPECT_FALSE(image->put_codes(index.codes).has_value());
  }
  EXPECT_FALSE(image->put_graph(flat_graph_of(index)).has_value());
  if (index.header.dim != 0) {
    InMemoryVectorSource source(index.vectors, index.header.dim);
    image->put_vectors(source);
  }
  return {image->bytes().begin(), image->bytes().end()};
}

inline void write_bytes(const std::string& path,
                        const std::vector<std::byte>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::byte> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::byte> out(chars.size());
  if (!chars.empty()) std::memcpy(out.data(), chars.data(), chars.size());
  return out;
}

// Lowercase hex, a blank between bytes.
inline std::string hex(const std::byte* data, size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    if (i) out += ' ';
    const auto b = static_cast<uint8_t>(data[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

using Hits = std::vector<VectorSearchHit>;
using Slots = std::vector<uint32_t>;

// The counters a stretch of work added: `after` minus `before`, except the
// last search list size, which is a plain store.
inline WalkCounters delta(const WalkCounters& after,
                          const WalkCounters& before) {
  return {after.walks - before.walks,
          after.scans - before.scans,
          after.visited - before.visited,
          after.distance_evals - before.distance_evals,
          after.expansions - before.expansions,
          after.reranked - before.reranked,
          after.scanned - before.scanned,
          after.last_l_search};
}

}  // namespace tavrin::vector::test_index
