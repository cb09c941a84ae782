// Building an index file end to end: build_to_path runs the pipeline over a
// vector source and writes the index file; the three front ends (vectors in
// memory, an f32 file, a byte-vector file through an f32 side file) check
// their inputs, resolve the configuration, build, and open what they wrote
// as a searchable index.
//
// Everything runs on the calling thread, which waits for the build's
// data-parallel stages on the shared pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/status.h"
#include "durable/file_system.h"
#include "vector/build/index_builder.h"
#include "vector/build_config.h"
#include "vector/errors.h"
#include "vector/index_file/dkan_format.h"
#include "vector/search/searcher.h"

namespace tavrin::vector {

// Runs build_graph, flattens the rows (a rows file is synced first and stays
// on disk), assembles the image (header, codebook, codes, rows, vectors) and
// writes it with write_index_file: the output path keeps its old content
// until the final rename. Returns the header written.
Result<DiskAnnHeader, DiskAnnError> build_to_path(
    IndexBuilder& builder, durable::FileSystem& fs,
    const std::string& output_path);

// What a build hands to the new index instance.
struct BuiltIndex {
  std::unique_ptr<Searcher> searcher;
  std::string path;
  RepairOutcome repair_outcome;
};

// The body of a build from vectors in memory (little-endian f32, n * dim).
// Refusals, each a failed_precondition with its full message: "dim must be
// > 0"; "vectors length (<b>) is not a multiple of dim*4 (<dim*4>)";
// "invalid source: vector source must have at least one element"; the
// resolution's own error; a rows file naming the existing index file; then
// "build failed: ...", "open after build failed: ...", "searcher init
// failed: ...". Bytes not aligned for floats are copied once.
Result<BuiltIndex> build_from_buffer(
    durable::FileSystem& fs, std::span<const std::byte> vectors, uint64_t dim,
    const std::string& output_path, const std::optional<DiskAnnConfig>& config);

// The body of a build from an f32 file: "open vectors file failed: ...",
// the resolution's error, an output (index file, its temporary file, rows
// file) naming the vectors file, then the messages of build_from_buffer.
Result<BuiltIndex> build_from_vector_file(
    durable::FileSystem& fs, const std::string& vectors_path,
    uint64_t header_skip, uint64_t dim, const std::string& output_path,
    const std::optional<DiskAnnConfig>& config);

// The body of a build from a byte-vector file: "dim must be > 0" before any
// file is touched; a side file naming the bvecs file or the existing index
// file; the side file reused when it already holds count * dim * 4 bytes,
// else "bvecs->f32 conversion failed: ..."; "open f32 sidecar failed: ...";
// then as build_from_vector_file over the side file (its outputs checked
// against both inputs). The side file stays on disk.
Result<BuiltIndex> build_from_bvecs_file(
    durable::FileSystem& fs, const std::string& bvecs_path, uint64_t dim,
    uint64_t count, const std::string& side_path,
    const std::string& output_path, const std::optional<DiskAnnConfig>& config);

}  // namespace tavrin::vector
