// PQ estimates of several coded slots at once: the lanes of a vector
// register are slots, each lane summing its m table entries in subspace
// order starting from 0, so every estimate is bit for bit what
// adc_distance gives for that slot alone. The AVX2 kernel gathers four code
// bytes per lane and then the four table entries they select; the portable
// loop is adc_distance per slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vector/pq.h"

namespace tavrin::vector {

enum class PqBatchKernel : unsigned char { kPortable, kAvx2 };

// The kernel adc_distances uses for code sections of `rows` rows of `m`
// bytes: AVX2 when the processor and the OS allow it and every code byte
// lies less than 2^31 bytes into the section (the gather offsets are signed
// 32-bit), else the portable loop.
PqBatchKernel pq_batch_kernel(uint64_t rows, uint64_t m);

// out[i] = the estimate of the code row of slots[i], for i < count.
// `table` is the query's m x ksub table, `codes` the code section of `rows`
// rows. REQUIRES: every slot < rows; every code byte < ksub.
void adc_distances(const float* table, uint32_t ksub, const uint8_t* codes,
                   uint64_t rows, uint32_t m, const uint32_t* slots,
                   size_t count, float* out);

// The same through one given kernel. REQUIRES: `kernel` is kPortable or
// what pq_batch_kernel(rows, m) returns.
void adc_distances_with(PqBatchKernel kernel, const float* table,
                        uint32_t ksub, const uint8_t* codes, uint32_t m,
                        const uint32_t* slots, size_t count, float* out);

// The query's table, bit for bit what adc_table_into writes (each entry
// summed over the sub-vector's components in order from 0, products and
// sums rounded apart), eight centroids at a time where AVX2 is usable.
// `transposed` is transpose_codebook of the codebook; `table` takes
// m * ksub floats.
void query_table(const PqShape& shape, std::span<const float> transposed,
                 const float* query, float* table);
// The same through one given kernel (kAvx2 REQUIRES a processor with AVX2).
void query_table_with(PqBatchKernel kernel, const PqShape& shape,
                      std::span<const float> transposed, const float* query,
                      float* table);

}  // namespace tavrin::vector
