/*
 * Reads a DiskAnnConfig out of a JavaScript object. read_disk_ann_config hands the three nested
 * readers to its OptionReader as conversions, the same way the scalar readers are used. Each
 * reader fills a local struct through pointers, and finish() turns it into the result or the
 * failure.
 */
#include "vector/build_config_napi.h"

namespace tavrin::vector {

using boundary::Expected;
using boundary::OptionReader;

namespace {

// alpha stays a double and the seed keeps its sign here; resolve_build_options narrows the one and
// refuses a negative other.
Expected<DiskAnnVamanaConfig> read_vamana(napi_env env, napi_value value) {
  DiskAnnVamanaConfig c;
  OptionReader r(env, value, "DiskAnnVamanaConfig");
  r.required("maxDegree", &c.max_degree, boundary::read_u32)
      .required("searchListSize", &c.search_list_size, boundary::read_u32)
      .required("alpha", &c.alpha, boundary::read_f64)
      .required("seed", &c.seed, boundary::read_bigint_word)
      .required("parallel", &c.parallel, boundary::read_bool)
      .required("parallelBatch", &c.parallel_batch, boundary::read_u32);
  return r.finish(c);
}

Expected<DiskAnnPqConfig> read_pq(napi_env env, napi_value value) {
  DiskAnnPqConfig c;
  OptionReader r(env, value, "DiskAnnPqConfig");
  r.required("m", &c.m, boundary::read_u32)
      .required("ksub", &c.ksub, boundary::read_u32)
      .required("iterations", &c.iterations, boundary::read_u32)
      .required("trainingSample", &c.training_sample, boundary::read_u32);
  return r.finish(c);
}

// mmapPath is optional because kind "ram" needs none; resolve_build_options checks the pair, and
// also the text of kind.
Expected<DiskAnnAdjacencyBackend> read_adjacency(napi_env env,
                                                 napi_value value) {
  DiskAnnAdjacencyBackend c;
  OptionReader r(env, value, "DiskAnnAdjacencyBackend");
  r.required("kind", &c.kind, boundary::read_string)
      .optional("mmapPath", &c.mmap_path, boundary::read_string);
  return r.finish(std::move(c));
}

}  // namespace

Expected<DiskAnnConfig> read_disk_ann_config(napi_env env, napi_value value) {
  DiskAnnConfig c;
  OptionReader r(env, value, "DiskAnnConfig");
  // A key left out stays an empty optional, which resolve_build_options takes as a request for the
  // defaults.
  r.optional("vamana", &c.vamana, read_vamana)
      .optional("pq", &c.pq, read_pq)
      .optional("adjacency", &c.adjacency, read_adjacency)
      .optional("mode", &c.mode, boundary::read_string);
  return r.finish(std::move(c));
}

}  // namespace tavrin::vector
