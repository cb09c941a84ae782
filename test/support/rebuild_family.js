'use strict';
// Index families for the rebuild tests: family i holds N vectors of DIM
// floats that differ per i and the entity ints 100 .. 100 + N - 1 in an
// order that differs per i, so that every family's files have the same
// sizes and only their contents tell them apart.
const N = 24;
const DIM = 4;

function familyVectors(i) {
  const v = new Float32Array(N * DIM);
  for (let k = 0; k < v.length; k++) v[k] = Math.sin(k * 0.61 + i * 1.3) * 10 + i;
  return v;
}

function familyInts(i) {
  return Array.from({ length: N }, (_, s) => BigInt(100 + ((s * 5 + i) % N)));
}

function rebuildParams(indexPath, i, extra = {}) {
  const slotIds = Buffer.alloc(8 * N);
  familyInts(i).forEach((v, s) => slotIds.writeBigUInt64LE(v, 8 * s));
  return {
    liveOldSlots: [],
    deltaVectors: Buffer.from(familyVectors(i).buffer),
    deltaCount: N,
    dim: DIM,
    outputPath: indexPath,
    cfg: { mode: 'in-memory', vamana: { maxDegree: 8, searchListSize: 16, alpha: 1.2, seed: 7n, parallel: false, parallelBatch: 64 } },
    slotIds,
    sourceGeneration: BigInt(i),
    ...extra,
  };
}

module.exports = { N, DIM, familyVectors, familyInts, rebuildParams };
