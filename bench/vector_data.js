'use strict';
// Seeded clustered vectors for the vector index benchmarks, in two shapes:
//  - 'isotropic': 256 Gaussian clusters, unit centres and noise 0.6 in
//    every dimension. Inside a cluster all points are nearly equally far
//    apart, the hardest case for a graph and for product quantisation alike.
//  - 'planar': 256 clusters, each a random 16-dimensional plane through its
//    centre plus a little noise: low intrinsic dimension, as embeddings have.
// Base vectors and queries are draws from the same clusters.

function generator(seed) {
  let state = seed >>> 0;
  const uniform = () => ((state = (Math.imul(state, 1664525) + 1013904223) >>> 0) + 0.5) / 2 ** 32;
  const gauss = () => Math.sqrt(-2 * Math.log(uniform())) * Math.cos(2 * Math.PI * uniform());
  return { uniform, gauss };
}

// { data: Float32Array(n * dim), queries: Float32Array(queries * dim) }
function clusteredVectors(n, dim, queries, shape = 'isotropic', seed = 12345) {
  const { uniform, gauss } = generator(seed);
  const clusters = 256;
  const intrinsic = 16;
  const centres = Array.from({ length: clusters }, () => Float32Array.from({ length: dim }, gauss));
  const bases = shape === 'planar'
    ? Array.from({ length: clusters }, () =>
      Float32Array.from({ length: dim * intrinsic }, () => gauss() / Math.sqrt(intrinsic)))
    : null;
  if (shape !== 'isotropic' && shape !== 'planar') throw new Error(`unknown shape ${shape}`);
  const z = new Float32Array(intrinsic);
  function sample(count) {
    const out = new Float32Array(count * dim);
    for (let i = 0; i < count; i++) {
      const c = Math.floor(uniform() * clusters);
      const centre = centres[c];
      if (!bases) {
        for (let d = 0; d < dim; d++) out[i * dim + d] = centre[d] + 0.6 * gauss();
        continue;
      }
      const basis = bases[c];
      for (let j = 0; j < intrinsic; j++) z[j] = gauss();
      for (let d = 0; d < dim; d++) {
        let x = centre[d] + 0.05 * gauss();
        for (let j = 0; j < intrinsic; j++) x += basis[d * intrinsic + j] * z[j];
        out[i * dim + d] = x;
      }
    }
    return out;
  }
  const data = sample(n);
  return { data, queries: sample(queries) };
}

// The exact top k of each query, by brute force over `data` (sets of ids).
function bruteForceTruth(data, queries, dim, k) {
  const n = data.length / dim;
  const truth = [];
  for (let q = 0; q < queries.length / dim; q++) {
    const best = [];  // [distance, id], ascending, at most k
    for (let i = 0; i < n; i++) {
      let s = 0;
      for (let d = 0; d < dim; d++) {
        const t = data[i * dim + d] - queries[q * dim + d];
        s += t * t;
      }
      if (best.length === k && s >= best[k - 1][0]) continue;
      let at = best.length;
      while (at > 0 && best[at - 1][0] > s) at--;
      best.splice(at, 0, [s, i]);
      if (best.length > k) best.pop();
    }
    truth.push(new Set(best.map((b) => b[1])));
  }
  return truth;
}

module.exports = { clusteredVectors, bruteForceTruth };
