'use strict';
// The hybrid walk of two builds of the module, interleaved on one index:
// both open the same file (built once by the first module), and every
// search list size runs A, B, A, B... passes of the same queries, so that
// the machine's load falls on both alike. hnswlib-node M16 runs beside
// them as the reference. Reports, per L, recall@10 and QPS (wall and per
// CPU second, the best pass of each), then QPS at recall 0.90/0.95/0.99
// interpolated as in vector_index.bench.js.
//   node bench/vector_walk_ab.bench.js A.node B.node [n=100000] [dim=128]
//        [shape=isotropic|planar] [queries=1000] [passes=3] [mode=hybrid]
// The built index, the hnswlib index and the true neighbours are kept in
// $TMPDIR/tavrin-vwalk-ab/ between runs (keyed by n, dim, shape, queries,
// mode); delete it after changing the build.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { HierarchicalNSW } = require('hnswlib-node');
const { clusteredVectors, bruteForceTruth } = require('./vector_data');

const [moduleA, moduleB] = [process.argv[2], process.argv[3]].map((p) => path.resolve(p));
const n = Number(process.argv[4] || 100000);
const dim = Number(process.argv[5] || 128);
const shape = process.argv[6] || 'isotropic';
const queries = Number(process.argv[7] || 1000);
const passes = Number(process.argv[8] || 3);
const mode = process.argv[9] || 'hybrid';
const k = 10;
const modules = [['A', require(moduleA).NativeDiskAnn], ['B', require(moduleB).NativeDiskAnn]];

const cache = path.join(os.tmpdir(), 'tavrin-vwalk-ab');
fs.mkdirSync(cache, { recursive: true });
const key = `${n}_${dim}_${shape}_${queries}`;
const { data, queries: qs } = clusteredVectors(n, dim, queries, shape);
const queryArrays = Array.from({ length: queries }, (_, q) => Array.from(qs.subarray(q * dim, (q + 1) * dim)));

const truthFile = path.join(cache, `${key}.truth.json`);
let truth;
if (fs.existsSync(truthFile)) {
  truth = JSON.parse(fs.readFileSync(truthFile, 'utf8')).map((ids) => new Set(ids));
} else {
  truth = bruteForceTruth(data, qs, dim, k);
  fs.writeFileSync(truthFile, JSON.stringify(truth.map((s) => [...s])));
}

const indexFile = path.join(cache, `${key}_${mode}.dkan`);
if (!fs.existsSync(indexFile)) {
  const t = Date.now();
  modules[0][1].build(Buffer.from(data.buffer, data.byteOffset, data.byteLength), dim, indexFile, { mode });
  console.log(`built ${indexFile} with A in ${((Date.now() - t) / 1000).toFixed(1)} s`);
}
const hnswFile = path.join(cache, `${key}.hnsw`);
const hnsw = new HierarchicalNSW('l2', dim);
if (fs.existsSync(hnswFile)) {
  hnsw.readIndexSync(hnswFile);
} else {
  hnsw.initIndex(n, 16, 200, 100);
  for (let i = 0; i < n; i++) hnsw.addPoint(Array.from(data.subarray(i * dim, (i + 1) * dim)), i);
  hnsw.writeIndexSync(hnswFile);
}

const runners = modules.map(([label, NativeDiskAnn]) => {
  const index = NativeDiskAnn.openExisting(indexFile, mode);
  return { label, run: (L, q) => index.search(queryArrays[q], k, L).map((x) => x.slot) };
});
runners.push({
  label: 'hnswlib M16',
  run: (ef, q) => hnsw.searchKnn(queryArrays[q], k).neighbors,
  prepare: (ef) => hnsw.setEf(Math.max(ef, k)),
});
console.log(`${n} x ${dim} ${shape}, ${queries} queries, k ${k}, mode ${mode}, ${passes} interleaved passes; ` +
  `A ${moduleA}, B ${moduleB}; load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);

function recallOf(results) {
  let hits = 0;
  for (let q = 0; q < queries; q++) hits += results[q].filter((id) => truth[q].has(id)).length;
  return hits / (queries * k);
}
const points = runners.map(() => []);
const values = [10, 20, 30, 40, 60, 80, 100, 120, 160, 200, 240, 320, 400];
for (const L of values) {
  const best = runners.map(() => ({ wall: Infinity, cpu: Infinity, recall: 0 }));
  for (let pass = 0; pass < passes; pass++) {
    runners.forEach((r, i) => {
      if (r.prepare) r.prepare(L);
      const cpu = process.cpuUsage();
      const t = process.hrtime.bigint();
      const results = [];
      for (let q = 0; q < queries; q++) results.push(r.run(L, q));
      const wall = Number(process.hrtime.bigint() - t) / 1e9;
      const used = process.cpuUsage(cpu);
      best[i].wall = Math.min(best[i].wall, wall);
      best[i].cpu = Math.min(best[i].cpu, (used.user + used.system) / 1e6);
      best[i].recall = recallOf(results);
    });
  }
  console.log(`L ${String(L).padStart(3)}: ` + runners.map((r, i) =>
    `${r.label} ${best[i].recall.toFixed(3)} ${Math.round(queries / best[i].wall)}/${Math.round(queries / best[i].cpu)}`).join(' | '));
  runners.forEach((r, i) => points[i].push({ v: L, recall: best[i].recall, qps: queries / best[i].wall, cpuQps: queries / best[i].cpu }));
}

function qpsAt(ps, target) {
  for (let i = 0; i < ps.length; i++) {
    if (ps[i].recall < target) continue;
    if (i === 0) return { qps: ps[0].qps, cpuQps: ps[0].cpuQps, at: `${ps[0].v}` };
    const a = ps[i - 1], b = ps[i];
    const f = (target - a.recall) / (b.recall - a.recall);
    return { qps: a.qps * (b.qps / a.qps) ** f, cpuQps: a.cpuQps * (b.cpuQps / a.cpuQps) ** f, at: `${a.v}-${b.v}` };
  }
  return null;
}
console.log('QPS wall / per CPU second at recall 0.90, 0.95, 0.99:');
runners.forEach((r, i) => {
  console.log(`  ${r.label.padEnd(12)} ` + [0.9, 0.95, 0.99].map((target) => {
    const x = qpsAt(points[i], target);
    return x ? `${Math.round(x.qps)} / ${Math.round(x.cpuQps)} (L ${x.at})` : 'not reached';
  }).join('; '));
});
console.log(`load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
