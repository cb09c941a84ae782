'use strict';
// NativeDiskAnn: an approximate-nearest-neighbour index (a Vamana graph with
// product quantisation) built into one "DKAN" file, searched, reopened; and
// NativeVectorTombstoneLog, the durable log of vector deletions.
// `node examples/vector.js`
const path = require('node:path');
const tavrin = require('tavrin');

async function main(dir) {
  const dim = 32;
  const vectors = Float32Array.from({ length: 2000 * dim }, Math.random);  // 2000 rows of 32 numbers
  const file = path.join(dir, 'vectors.dkan');
  const index = tavrin.NativeDiskAnn.build(Buffer.from(vectors.buffer), dim, file,
    { pq: { m: 8, ksub: 64, iterations: 8, trainingSample: 0 }, mode: 'hybrid' });
  const query = Array.from(vectors.subarray(5 * dim, 6 * dim));
  console.log('nearest to row 5:', index.search(query, 3));  // [{ slot, distance, id }, ...]
  const opened = tavrin.NativeDiskAnn.openExisting(file, 'on-disk');  // the file mapped, not read
  console.log(`reopened: ${opened.size()} vectors, the same answer: ${opened.search(query, 1)[0].slot === 5}`);

  const h = index.header();
  console.log(`built ${h.nodeCount} x ${h.dim}: PQ ${h.pqM}x${h.pqKsub}, degree <= ${h.maxDegree}, repair`, index.lastRepairOutcome());
  let found = 0;
  const queries = 100;
  const t = process.hrtime.bigint();
  for (let q = 0; q < queries; q++) {
    const near = Array.from(vectors.subarray(q * dim, (q + 1) * dim), (v) => v + 0.01);
    const truth = new Set(index.searchExact(near, 10).map((hit) => hit.slot));
    found += index.search(near, 10, 64).filter((hit) => truth.has(hit.slot)).length;
  }
  const perQueryUs = Number(process.hrtime.bigint() - t) / 1e3 / queries;
  console.log(`recall@10 over ${queries} queries: ${(found / (queries * 10)).toFixed(3)} (walk + exact scan ${perQueryUs.toFixed(0)} us per query)`);
  const c = index.walkCounters();
  console.log(`counters: ${c.walks} walks, ${c.scans} scans, ${c.expansions} rows read, ${c.reranked} re-scored`);
  console.log(`slot maps attached: ${opened.slotmapReady()}, ids for slots [3, 7]: [${opened.slotIdsForSlots([3, 7])}]`);

  // Deletions by entity int, synced one by one, until the host has consumed them.
  const log = tavrin.NativeVectorTombstoneLog.open(path.join(dir, 'vector-tombstones.log'));
  for (const n of [4n, 8n, 15n, 16n]) log.appendDelete(n, 7n);
  log.appendResurrect(8n, 8n);
  console.log(`epoch ${log.currentEpoch()}: deleted [${log.deletedInts()}] (8 came back)`);
  console.log(`consumed through epoch 2: ${log.commitThrough(2n)} records rotated into a fresh file, flushed ${log.flushedEpoch()}`);
  console.log('retained:', log.retainedRecords().map((r) => `${r.epoch}:${r.kind ? 'resurrect' : 'delete'} ${r.entityInt}`).join(', '));
}

module.exports = main;
if (require.main === module) require('./run')(main);
