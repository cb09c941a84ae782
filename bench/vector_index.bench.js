'use strict';
// Vector search: queries per second against recall@10 on one thread, for
// NativeDiskAnn (search list size L from 10 to 160) beside hnswlib-node (ef
// sweep) and usearch (expansion sweep), over the same clustered vectors;
// then bytes per vector of each index file and the process's resident
// growth while each index was built and searched.
//   node bench/vector_index.bench.js [n=100000] [dim=384] [queries=200]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { NativeDiskAnn } = require('../build/tavrin.node');
const { HierarchicalNSW } = require('hnswlib-node');
const usearch = require('usearch');

const n = Number(process.argv[2] || 100000);
const dim = Number(process.argv[3] || 384);
const queries = Number(process.argv[4] || 200);
const k = 10;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-vbench-'));

// Gaussian clusters (a data set with structure, as embeddings have).
let seed = 12345;
const uniform = () => ((seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0) + 0.5) / 2 ** 32;
const gauss = () => Math.sqrt(-2 * Math.log(uniform())) * Math.cos(2 * Math.PI * uniform());
const centres = Array.from({ length: 256 }, () => Float32Array.from({ length: dim }, gauss));
function sample(count) {
  const out = new Float32Array(count * dim);
  for (let i = 0; i < count; i++) {
    const c = centres[Math.floor(uniform() * centres.length)];
    for (let d = 0; d < dim; d++) out[i * dim + d] = c[d] + 0.6 * gauss();
  }
  return out;
}
const data = sample(n);
const qs = sample(queries);
const query = (q) => qs.subarray(q * dim, (q + 1) * dim);

const rss = () => process.memoryUsage().rss;
const secondsSince = (t) => Number(process.hrtime.bigint() - t) / 1e9;
function sweep(name, values, run) {
  for (const v of values) {
    let hits = 0;
    const t = process.hrtime.bigint();
    const results = [];
    for (let q = 0; q < queries; q++) results.push(run(v, q));
    const s = secondsSince(t);
    for (let q = 0; q < queries; q++) hits += results[q].filter((id) => truth[q].has(id)).length;
    console.log(`${name} ${String(v).padStart(4)}: recall@10 ${(hits / (queries * k)).toFixed(3)}, ${Math.round(queries / s)} QPS`);
  }
}

let before = rss();
let t = process.hrtime.bigint();
const file = path.join(tmp, 'bench.dkan');
const ours = NativeDiskAnn.build(Buffer.from(data.buffer), dim, file, { mode: 'hybrid' });
console.log(`NativeDiskAnn build: ${n} x ${dim} in ${secondsSince(t).toFixed(1)} s`);
const truth = Array.from({ length: queries }, (_, q) =>
  new Set(ours.searchExact(Array.from(query(q)), k).map((h) => h.slot)));
const oursQuery = Array.from({ length: queries }, (_, q) => Array.from(query(q)));
sweep('NativeDiskAnn L ', [10, 20, 40, 80, 160], (L, q) => ours.search(oursQuery[q], k, L).map((h) => h.slot));
const oursFile = fs.statSync(file).size;
const oursRss = rss() - before;

before = rss();
t = process.hrtime.bigint();
const hnsw = new HierarchicalNSW('l2', dim);
hnsw.initIndex(n, 16, 200, 100);
for (let i = 0; i < n; i++) hnsw.addPoint(Array.from(data.subarray(i * dim, (i + 1) * dim)), i);
console.log(`hnswlib-node build (M 16, efConstruction 200): ${secondsSince(t).toFixed(1)} s`);
sweep('hnswlib-node ef', [10, 20, 40, 80, 160], (ef, q) => {
  hnsw.setEf(Math.max(ef, k));
  return hnsw.searchKnn(oursQuery[q], k).neighbors;
});
hnsw.writeIndexSync(path.join(tmp, 'hnsw.bin'));
const hnswFile = fs.statSync(path.join(tmp, 'hnsw.bin')).size;
const hnswRss = rss() - before;

before = rss();
t = process.hrtime.bigint();
const config = { metric: 'l2sq', dimensions: dim, connectivity: 16, quantization: 'f32' };
const us = new usearch.Index(config);
us.add(BigUint64Array.from({ length: n }, (_, i) => BigInt(i)), data);
console.log(`usearch build (connectivity 16): ${secondsSince(t).toFixed(1)} s`);
const usPath = path.join(tmp, 'usearch.bin');
us.save(usPath);
const usRss = rss() - before;  // before the sweep's loaded copies
// The search expansion is fixed when an index is made: one loaded copy per value.
sweep('usearch expansion', [10, 20, 40, 80, 160], (ef, q) => {
  if (q === 0) {
    sweep.loaded = new usearch.Index({ ...config, expansion_search: Math.max(ef, k) });
    sweep.loaded.load(usPath);
  }
  return Array.from(sweep.loaded.search(query(q), k, 1).keys, Number);
});
const usFile = fs.statSync(usPath).size;

const per = (bytes) => (bytes / n).toFixed(0);
console.log(`bytes per vector, file: NativeDiskAnn ${per(oursFile)}, hnswlib-node ${per(hnswFile)}, usearch ${per(usFile)}`);
console.log(`bytes per vector, resident growth: NativeDiskAnn ${per(oursRss)}, hnswlib-node ${per(hnswRss)}, usearch ${per(usRss)}`);
fs.rmSync(tmp, { recursive: true, force: true });
console.log(`machine: ${os.cpus().length} cores, load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
