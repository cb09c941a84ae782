/*
 * Builds an index from vectors and opens the written file for searching. Three front ends turn a
 * memory buffer, a float file or a byte-vector file into a vector source and hand it to
 * build_and_open, which resolves the options, compares paths, runs build_to_path and loads a
 * Searcher from the output. build_to_path takes the graph from build_graph, flattens its rows and
 * gathers the parts in one image before writing it. The path checks must stay ahead of the steps
 * that write, since those steps could replace an input.
 */
#include "vector/build/build_index.h"

#include <cstring>
#include <utility>
#include <vector>

#include "vector/build/build_paths.h"
#include "vector/build/vector_file.h"
#include "vector/checked_buffer.h"
#include "vector/index_file/dkan_file.h"
#include "vector/index_file/dkan_image.h"
#include "vector/index_file/flat_graph.h"

namespace tavrin::vector {

namespace {

DiskAnnError format_error(const DiskAnnFormatError& e) {
  return DiskAnnError::wrap(VectorErrorKind::kFormat, e);
}

Status failed(std::string text) {
  return Status::failed_precondition(std::move(text));
}

// The outputs of a build: the index file, its temporary file, the rows file.
std::vector<NamedPath> build_outputs(const std::string& output_path,
                                     const BuildOptions& options) {
  // For output "a.idx" and rows file "a.rows" the list is a.idx, a.idx.tmp, a.rows. The order
  // decides which clash is reported first.
  std::vector<NamedPath> out = {
      {"index file", output_path},
      {"index temporary file", output_path + ".tmp"},
  };
  if (options.mmap_path) out.push_back({"rows file", *options.mmap_path});
  return out;
}

// Resolves, checks the outputs against `inputs`, builds into the output
// path and opens the result.
Result<BuiltIndex> build_and_open(durable::FileSystem& fs,
                                  const VectorSource& source,
                                  const std::string& output_path,
                                  const std::optional<DiskAnnConfig>& config,
                                  const std::vector<NamedPath>& inputs) {
  auto options = resolve_build_options(config, source.dim());
  if (!options) return options.error();
  Status s = check_outputs_not_inputs(fs, inputs,
                                      build_outputs(output_path, *options));
  // The existing index must survive a failed build, so the rows file may
  // not be it either.
  if (s.is_ok() && options->mmap_path)
    s = check_outputs_not_inputs(fs, {{"index file", output_path}},
                                 {{"rows file", *options->mmap_path}});
  // Serves both checks: the second runs only when the first passed, so the first error is the one
  // returned.
  if (!s.is_ok()) return s;

  // The builder borrows the source, which the caller keeps alive through the build, and its empty
  // last field is filled in by build_graph.
  IndexBuilder builder{*options, &source, std::nullopt};
  auto header = build_to_path(builder, fs, output_path);
  if (!header) return method_error(js_prefix::kBuildFailed, header.error());

  // The index is opened from the written file rather than from the build's memory, so the searcher
  // works on what a later open would read.
  auto file = DkanFile::open(fs, output_path, options->mode);
  if (!file) return method_error(js_prefix::kOpenAfterBuild, file.error());
  auto searcher = Searcher::load(std::move(file).value());
  if (!searcher)
    return method_error(js_prefix::kSearcherInit, searcher.error());
  return BuiltIndex{std::move(searcher).value(), output_path,
                    builder.last_repair_outcome.value_or(RepairOutcome{})};
}

}  // namespace

Result<DiskAnnHeader, DiskAnnError> build_to_path(
    IndexBuilder& builder, durable::FileSystem& fs,
    const std::string& output_path) {
  auto built = build_graph(builder, fs);
  if (!built) return std::move(built).error();

  std::optional<FlatGraph> graph;
  // build_graph fills just one of mmap_rows and ram_rows, and this test picks it. A flattening
  // failure gets a different error kind in each branch.
  if (built->mmap_rows) {
    auto flat = into_flat_graph(std::move(built->mmap_rows));
    if (!flat)
      return DiskAnnError::wrap(VectorErrorKind::kMmapAdjacency, flat.error());
    graph = std::move(flat).value();
  } else {
    auto flat = into_flat_graph(std::move(built->ram_rows));
    if (!flat) return DiskAnnError::io(VectorErrorKind::kIo, flat.error());
    graph = std::move(flat).value();
  }

  DiskAnnHeader header;
  header.dim = static_cast<uint32_t>(built->dim);
  header.n = static_cast<uint32_t>(built->n);
  header.max_degree = static_cast<uint32_t>(built->max_degree);
  header.entry_point = built->entry_point;
  // Without a codebook, m, ksub and dsub keep the header's defaults and no codes are put into the
  // image.
  if (built->codebook) {
    header.m = static_cast<uint32_t>(built->codebook->shape.m);
    header.ksub = static_cast<uint32_t>(built->codebook->shape.ksub);
    header.dsub = static_cast<uint32_t>(built->codebook->shape.dsub);
  }
  // The image is created from the header, so every header field must be set before this call.
  auto image = DkanImage::create(header);
  if (!image) return format_error(image.error());
  if (built->codebook) {
    if (auto e = image->put_codebook(*built->codebook)) return format_error(*e);
    // Each part is released once the image has taken it, which keeps the peak memory down. Nothing
    // below may use the codebook or the codes again.
    built->codebook.reset();
    if (auto e = image->put_codes(built->codes.span())) return format_error(*e);
    built->codes = {};
  }
  if (auto e = image->put_graph(*graph)) return format_error(*e);
  graph.reset();
  image->put_vectors(*builder.source);

  if (auto e = write_index_file(fs, output_path, image->bytes()))
    return format_error(*e);
  return header;
}

Result<BuiltIndex> build_from_buffer(
    durable::FileSystem& fs, std::span<const std::byte> vectors, uint64_t dim,
    const std::string& output_path,
    const std::optional<DiskAnnConfig>& config) {
  // Must precede the remainder below, where a zero dim would mean division by zero.
  if (dim == 0) return failed("dim must be > 0");
  const uint64_t row_bytes = dim * 4;  // dim is at most 2^32 - 1
  // With dim 3 a row takes 12 bytes: 24 bytes are two rows, while 26 leave a remainder of 2 and
  // are refused.
  if (vectors.size() % row_bytes != 0)
    return failed("vectors length (" + std::to_string(vectors.size()) +
                  ") is not a multiple of dim*4 (" + std::to_string(row_bytes) +
                  ")");
  // An empty buffer passes the multiple test, since 0 % 12 is 0, so it needs its own refusal.
  if (vectors.empty())
    return method_error(js_prefix::kInvalidSource,
                        VamanaBuildError(VectorErrorKind::kEmptySource));
  // Read in place; a buffer not aligned for floats is copied once.
  CheckedBuffer<float> aligned;
  const float* floats = reinterpret_cast<const float*>(vectors.data());
  if (reinterpret_cast<uintptr_t>(vectors.data()) % alignof(float) != 0) {
    auto copy = CheckedBuffer<float>::zeroed(vectors.size() / 4);
    if (!copy) return copy.error();
    // Copying bytes avoids reading floats through a misaligned pointer, which the language does
    // not allow.
    std::memcpy(copy->data(), vectors.data(), vectors.size());
    // The copy moves to the outer variable so that it outlives this block; floats points into it
    // until the build returns.
    aligned = std::move(copy).value();
    floats = aligned.data();
  }
  // The length is counted in floats, not bytes: 24 bytes give 6 floats, which is two rows at dim
  // 3.
  InMemoryVectorSource source({floats, vectors.size() / 4}, dim);
  return build_and_open(fs, source, output_path, config, {});
}

Result<BuiltIndex> build_from_vector_file(
    durable::FileSystem& fs, const std::string& vectors_path,
    uint64_t header_skip, uint64_t dim, const std::string& output_path,
    const std::optional<DiskAnnConfig>& config) {
  auto source = map_vector_file(fs, vectors_path, header_skip, dim);
  if (!source) return method_error(js_prefix::kOpenVectorsFile, source.error());
  // The vectors file is named as an input because the build still reads from it while the outputs
  // are written.
  return build_and_open(fs, **source, output_path, config,
                        {{"vectors file", vectors_path}});
}

Result<BuiltIndex> build_from_bvecs_file(
    durable::FileSystem& fs, const std::string& bvecs_path, uint64_t dim,
    uint64_t count, const std::string& side_path,
    const std::string& output_path,
    const std::optional<DiskAnnConfig>& config) {
  if (dim == 0) return failed("dim must be > 0");
  // Conversion writes the side file, so this check comes first. The index file counts as an input
  // here to keep an existing index from being replaced by converted floats.
  Status s = check_outputs_not_inputs(
      fs, {{"bvecs file", bvecs_path}, {"index file", output_path}},
      {{"f32 side file", side_path}});
  if (!s.is_ok()) return s;

  uint64_t side_bytes = 0;
  // For count 10 and dim 128 the steps give 1280, then 5120 bytes. If either product overflows,
  // sized is false and the wrapped number is not used.
  const bool sized =
      !__builtin_mul_overflow(count, dim, &side_bytes) &&
      !__builtin_mul_overflow(side_bytes, uint64_t{4}, &side_bytes);
  auto info = fs.stat(side_path);
  // A failed stat, a missing file, something other than a regular file or a different size all
  // lead to conversion.
  const bool reuse = sized && info && info->exists && info->is_regular &&
                     info->size == side_bytes;
  if (!reuse) {
    if (auto e = convert_bvecs_to_f32(fs, bvecs_path, dim, count, side_path))
      return method_error(js_prefix::kBvecsConversion, *e);
  }
  // No header is skipped: the expected size covers the floats alone.
  auto source = map_vector_file(fs, side_path, 0, dim);
  if (!source) return method_error(js_prefix::kOpenF32Sidecar, source.error());
  return build_and_open(
      fs, **source, output_path, config,
      {{"bvecs file", bvecs_path}, {"f32 side file", side_path}});
}

}  // namespace tavrin::vector
