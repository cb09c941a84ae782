// Arrays of numbers or BigInts read in bulk. A host function, compiled once
// per environment, copies the elements into one typed array while it checks
// their kinds, so the arithmetic that follows reads plain memory instead of
// making one host call per element. When anything is off (not an array, an
// element of another kind, a length over kMaxArrayLength) the reader falls
// back to the element-by-element readers of convert_napi.h, whose errors
// (and codes) are the ones callers see. Proxies of arrays are read through
// the proxy on the fast path.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <span>
#include <vector>

#include "boundary/convert_napi.h"

namespace tavrin::boundary {

// A flat copy of the values, valid while the callback runs.
template <class T>
struct BulkArray {
  std::span<const T> values;
  napi_value holder = nullptr;  // the typed array that owns the values
};

// An Array of numbers (read_f64 per element on the slow path).
Expected<BulkArray<double>> read_f64_bulk(napi_env env, napi_value value);
// An Array of numbers, each taken as an unsigned 32-bit integer as
// read_u32 does (ToUint32: fraction dropped, modulo 2^32, NaN 0).
Expected<BulkArray<uint32_t>> read_u32_bulk(napi_env env, napi_value value);

// An Array of BigInts: the low 64-bit word of each, and the index of the
// first negative one (-1 for none). Non-BigInt elements fail as
// read_bigint_word does (BigintExpected).
struct BigIntBulk {
  BulkArray<uint64_t> words;
  int64_t first_negative = -1;
};
Expected<BigIntBulk> read_bigint_u64_bulk(napi_env env, napi_value value);

// An Array of Arrays of numbers: all values end to end, and each inner
// array as a span into them, valid while the callback runs.
struct F64ArrayList {
  std::vector<std::span<const double>> arrays;
  napi_value holder = nullptr;
  std::vector<double> owned;  // the slow path's copy
};
Expected<F64ArrayList> read_f64_array_list(napi_env env, napi_value value);

}  // namespace tavrin::boundary
