'use strict';
// Vector search: queries per second against recall@10 on one thread, for
// NativeDiskAnn in both modes ('hybrid': PQ walk and exact re-score;
// 'in-memory': exact walk), search list size L from 10 to 512, beside
// hnswlib-node (ef sweep) and usearch (expansion sweep), over the same
// clustered vectors (bench/vector_data.js). Then, per index: QPS at recall
// 0.90, 0.95 and 0.99, interpolated between the two sweep points around each
// (linear in recall, geometric in QPS); build wall and CPU seconds; memory
// per vector.
//   node bench/vector_index.bench.js [n=100000] [dim=384] [queries=1000]
//        [shape=isotropic|planar] [m=<PQ subspaces of a second NativeDiskAnn>]
// Memory: hnswlib-node and usearch hold their whole index in memory (their
// file size is their footprint). NativeDiskAnn in 'hybrid' mode keeps codes
// and graph resident (copied out of its file when it opens) and reads full
// vectors on demand for the re-scoring: shown are the codes and rows it
// holds, and the resident part of its mapped file after the sweep (what the
// queries touched there: the vectors re-scored).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { NativeDiskAnn } = require('../build/tavrin.node');
const { HierarchicalNSW } = require('hnswlib-node');
const usearch = require('usearch');
const { clusteredVectors, bruteForceTruth } = require('./vector_data');

const n = Number(process.argv[2] || 100000);
const dim = Number(process.argv[3] || 384);
const queries = Number(process.argv[4] || 1000);
const shape = process.argv[5] || 'isotropic';
const tunedM = process.argv[6] ? Number(process.argv[6]) : 0;
// The cores this process may run on (a taskset narrows them): the engine's
// pool and usearch's threads both take this many.
const cores = os.availableParallelism();
const k = 10;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-vbench-'));

const { data, queries: qs } = clusteredVectors(n, dim, queries, shape);
const query = (q) => qs.subarray(q * dim, (q + 1) * dim);
const queryArrays = Array.from({ length: queries }, (_, q) => Array.from(query(q)));
console.log(`${n} x ${dim} ${shape} clustered vectors, ${queries} queries, k ${k}, one thread`);

const secondsSince = (t) => Number(process.hrtime.bigint() - t) / 1e9;
const per = (bytes) => Math.round(bytes / n);
// Brute force in JavaScript: an exact scan of an index would page in every
// vector of its file and spoil the resident figure below.
const truth = bruteForceTruth(data, qs, dim, k);
// Each setting runs the queries twice and reports the faster pass: the
// first one also pays for mapping pages in (NativeDiskAnn reads its file
// through a map), and this shared machine's load comes and goes. Beside
// the wall-clock QPS, queries per second of this process's CPU time, which
// other processes' load disturbs far less (every search here runs on the
// calling thread). `prepare` runs before the clock starts.
const summaries = [];
function sweep(name, values, run, prepare = () => {}) {
  const points = [];
  for (const v of values) {
    prepare(v);
    let best = Infinity;
    let bestCpu = Infinity;
    let results;
    for (let pass = 0; pass < 2; pass++) {
      const cpu = process.cpuUsage();
      const t = process.hrtime.bigint();
      results = [];
      for (let q = 0; q < queries; q++) results.push(run(v, q));
      best = Math.min(best, secondsSince(t));
      const used = process.cpuUsage(cpu);
      bestCpu = Math.min(bestCpu, (used.user + used.system) / 1e6);
    }
    let hits = 0;
    for (let q = 0; q < queries; q++) hits += results[q].filter((id) => truth[q].has(id)).length;
    const recall = hits / (queries * k);
    points.push({ v, recall, qps: queries / best, cpuQps: queries / bestCpu });
    console.log(`${name} ${String(v).padStart(4)}: recall@10 ${recall.toFixed(3)}, ` +
      `${Math.round(queries / best)} QPS, ${Math.round(queries / bestCpu)} per CPU second`);
  }
  return points;
}
// QPS where the sweep crosses `target` recall: between the last point below
// it and the first at or above it (recall need not rise with every step).
function qpsAt(points, target) {
  for (let i = 0; i < points.length; i++) {
    if (points[i].recall < target) continue;
    if (i === 0) return { qps: points[0].qps, cpuQps: points[0].cpuQps, at: points[0].v, note: ' (first point)' };
    const a = points[i - 1], b = points[i];
    const f = (target - a.recall) / (b.recall - a.recall);
    return { qps: a.qps * (b.qps / a.qps) ** f, cpuQps: a.cpuQps * (b.cpuQps / a.cpuQps) ** f, at: `${a.v}-${b.v}`, note: '' };
  }
  return null;
}
function summarise(label, points, buildWall, buildCpu) {
  const cells = [0.9, 0.95, 0.99].map((target) => {
    const r = qpsAt(points, target);
    return r ? `${Math.round(r.qps)} / ${Math.round(r.cpuQps)} (at ${r.at}${r.note})`
      : `not reached (best ${Math.max(...points.map((p) => p.recall)).toFixed(3)})`;
  });
  summaries.push(`${label.padEnd(24)} QPS / per CPU second at recall 0.90: ${cells[0]}; 0.95: ${cells[1]}; 0.99: ${cells[2]}; ` +
    `build ${buildWall.toFixed(1)} s wall, ${buildCpu.toFixed(1)} CPU-s`);
}
const cpuSeconds = (used) => (used.user + used.system) / 1e6;
// Resident bytes of this process's mappings of `file`.
function residentOfMapping(file) {
  const lines = fs.readFileSync('/proc/self/smaps', 'utf8').split('\n');
  let inside = false;
  let kib = 0;
  for (const line of lines) {
    if (/^[0-9a-f]+-[0-9a-f]+ /.test(line)) inside = line.trimEnd().endsWith(file);
    else if (inside && line.startsWith('Rss:')) kib += Number(line.split(/\s+/)[1]);
  }
  return kib * 1024;
}

const memory = [];
function ours(label, config) {
  const file = path.join(tmp, `${label.replace(/\W+/g, '_')}.dkan`);
  const t = process.hrtime.bigint();
  const cpu = process.cpuUsage();
  const index = NativeDiskAnn.build(Buffer.from(data.buffer, data.byteOffset, data.byteLength), dim, file, config);
  const wall = secondsSince(t);
  const used = cpuSeconds(process.cpuUsage(cpu));
  const h = index.header();
  console.log(`${label} build: ${wall.toFixed(1)} s, ${used.toFixed(1)} CPU-s (${(used / wall).toFixed(2)} cores busy, ${Math.round((100 * used) / (wall * cores))}% of ${cores}; m ${h.pqM}, R ${h.maxDegree}), repair ${JSON.stringify(index.lastRepairOutcome())}`);
  const points = sweep(`${label} L`, [10, 20, 30, 40, 60, 80, 120, 160, 200, 240, 320, 400, 512],
    (L, q) => index.search(queryArrays[q], k, L).map((x) => x.slot));
  summarise(label, points, wall, used);
  // Codes and rows, and the searcher's visited bitmap (one bit per vector,
  // per thread searching at once; one here); in-memory mode also needs the
  // vectors resident.
  const needed = n * h.pqM + n * h.maxDegree * 4 + n / 8 + (h.pqM === 0 ? n * dim * 4 : 0);
  memory.push(`${label}: ${per(needed)} resident by design (${h.pqM === 0 ? 'vectors' : 'codes'} + rows + visited bits), ` +
    `${per(residentOfMapping(file))} resident after the sweep, file ${per(fs.statSync(file).size)}`);
}

ours('NativeDiskAnn hybrid', { mode: 'hybrid' });
ours('NativeDiskAnn in-memory', { mode: 'in-memory' });
if (tunedM) {
  ours(`NativeDiskAnn hybrid m=${tunedM}`, { mode: 'hybrid', pq: { m: tunedM, ksub: 256, iterations: 25, trainingSample: 200000 } });
}

let t = process.hrtime.bigint();
let cpu = process.cpuUsage();
const hnsw = new HierarchicalNSW('l2', dim);
hnsw.initIndex(n, 16, 200, 100);
for (let i = 0; i < n; i++) hnsw.addPoint(Array.from(data.subarray(i * dim, (i + 1) * dim)), i);
let wall = secondsSince(t);
let used = cpuSeconds(process.cpuUsage(cpu));
console.log(`hnswlib-node build (M 16, efConstruction 200, one thread): ${wall.toFixed(1)} s, ${used.toFixed(1)} CPU-s`);
summarise('hnswlib-node M16', sweep('hnswlib-node ef', [10, 20, 30, 40, 60, 80, 120, 160, 240, 320, 512], (ef, q) => {
  hnsw.setEf(Math.max(ef, k));
  return hnsw.searchKnn(queryArrays[q], k).neighbors;
}), wall, used);
hnsw.writeIndexSync(path.join(tmp, 'hnsw.bin'));
memory.push(`hnswlib-node: ${per(fs.statSync(path.join(tmp, 'hnsw.bin')).size)} (whole index in memory)`);

t = process.hrtime.bigint();
cpu = process.cpuUsage();
const config = { metric: 'l2sq', dimensions: dim, connectivity: 16, quantization: 'f32' };
const us = new usearch.Index(config);
us.add(BigUint64Array.from({ length: n }, (_, i) => BigInt(i)), data, cores);
wall = secondsSince(t);
used = cpuSeconds(process.cpuUsage(cpu));
console.log(`usearch build (connectivity 16, ${cores} threads): ${wall.toFixed(1)} s, ${used.toFixed(1)} CPU-s (${(used / wall).toFixed(2)} cores busy)`);
const usPath = path.join(tmp, 'usearch.bin');
us.save(usPath);
// The search expansion is fixed when an index is made: one loaded copy per value.
let loaded;
summarise('usearch c16', sweep('usearch expansion', [10, 20, 30, 40, 60, 80, 120, 160, 240, 320, 512],
  (ef, q) => Array.from(loaded.search(query(q), k, 1).keys, Number),
  (ef) => {
    loaded = new usearch.Index({ ...config, expansion_search: Math.max(ef, k) });
    loaded.load(usPath);
  }), wall, used);
memory.push(`usearch: ${per(fs.statSync(usPath).size)} (whole index in memory)`);

console.log('summary:');
for (const line of summaries) console.log(`  ${line}`);
console.log('bytes per vector:');
for (const line of memory) console.log(`  ${line}`);
fs.rmSync(tmp, { recursive: true, force: true });
console.log(`machine: ${os.cpus().length} cores (${cores} for this run), load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
