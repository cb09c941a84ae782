/*
 * Turns a vector source into neighbor rows and an entry point, with a codebook and codes when the
 * options ask for them. build_graph trains and encodes first, then obtains rows in a file or in
 * memory, and seeds, refines and repairs those same rows in place. check_vamana_inputs guards the
 * sizes before the rows are filled.
 */
#include "vector/build/index_builder.h"

#include <utility>

#include "vector/entry_point.h"
#include "vector/vamana_pass.h"

namespace tavrin::vector {

namespace {

using enum VectorErrorTraits::Kind;

DiskAnnError vamana_error(const VamanaBuildError& e) {
  return DiskAnnError::wrap(kVamanaBuild, e);
}

DiskAnnError io_error(const Status& s) { return DiskAnnError::io(kIo, s); }

}  // namespace

std::optional<VamanaBuildError> check_vamana_inputs(uint64_t dim, uint64_t n,
                                                    uint64_t max_degree,
                                                    bool sentinel_only) {
  // sentinel_only leaves out the zero tests, so the file branch can check the upper limits before
  // it creates anything.
  if (!sentinel_only) {
    if (dim == 0) return VamanaBuildError(kZeroDim);
    if (n == 0) return VamanaBuildError(kEmptySource);
    if (max_degree == 0) return VamanaBuildError(kZeroMaxDegree);
  }
  // The two limits differ by one: n may equal kAdjacencySentinelSpace, as the highest node number
  // is n - 1, but max_degree must stay below it.
  if (max_degree > kAdjacencySentinelSpace - 1)
    return VamanaBuildError(kMaxDegreeOverflow, max_degree);
  if (n > kAdjacencySentinelSpace)
    return VamanaBuildError(kTooManyNodes, n, kAdjacencySentinelSpace);
  return std::nullopt;
}

Result<BuiltGraph, DiskAnnError> build_graph(IndexBuilder& builder,
                                             durable::FileSystem& fs) {
  const VectorSource& source = *builder.source;
  const BuildOptions& options = builder.options;
  const VamanaParams& vamana = options.vamana;
  BuiltGraph out;
  out.n = source.count();
  out.dim = source.dim();
  out.max_degree = vamana.max_degree;

  if (options.pq) {
    auto codebook = train_pq(source, *options.pq);
    if (!codebook) return std::move(codebook).error();
    auto codes = encode_all(*codebook, source);
    if (!codes) return std::move(codes).error();
    out.codebook = std::move(codebook).value();
    out.codes = std::move(codes).value();
  }

  NeighborRows* rows = nullptr;
  if (options.mmap_path) {
    if (auto e = check_vamana_inputs(out.dim, out.n, out.max_degree, true))
      return vamana_error(*e);
    auto made = create_neighbor_rows_file(fs, *options.mmap_path, out.n,
                                          out.max_degree);
    if (!made) return DiskAnnError::wrap(kMmapAdjacency, made.error());
    out.mmap_rows = std::move(made).value();
    // The file stays; a refusal here only releases the map.
    if (auto e = check_vamana_inputs(out.dim, out.n, out.max_degree, false))
      return vamana_error(*e);
    // rows only borrows; out keeps ownership in either branch, and the steps below need not know
    // where the rows live.
    rows = out.mmap_rows.get();
  } else {
    if (auto e = check_vamana_inputs(out.dim, out.n, out.max_degree, false))
      return vamana_error(*e);
    auto made = RamAdjacency::create(out.n, out.max_degree);
    if (!made) return io_error(made.error());
    out.ram_rows = std::move(made).value();
    rows = out.ram_rows.get();
  }

  auto entry = choose_medoid(source);
  if (!entry) return io_error(entry.error());
  out.entry_point = *entry;
  // A single node has no other node to link to, so seeding starts at two.
  if (out.n >= 2)
    seed_random_neighbors(out.n, *rows, out.max_degree, vamana.seed);

  // The first pass prunes with factor 1.0 and the second with the configured alpha. The second
  // starts from the rows the first left, so their order matters.
  vamana_pass(vamana, source, *rows, out.entry_point, 1, 1.0f);
  vamana_pass(vamana, source, *rows, out.entry_point, 2, vamana.alpha);

  // Repair comes after both passes, which could otherwise undo its links. Its outcome goes into
  // the builder, not the returned graph, and build_and_open picks it up there.
  builder.last_repair_outcome = connectivity_repair(
      source, *rows, out.entry_point, out.max_degree, vamana.search_list_size);
  return out;
}

}  // namespace tavrin::vector
