'use strict';
// Vector index build: wall and CPU seconds (and so the cores kept busy, and
// their share of the threads the engine runs: CPU-s / (wall x threads)),
// peak resident memory and recall@10 of the
// built index, for NativeDiskAnn (default configuration: 'hybrid', R 64,
// L 100, alpha 1.2, PQ m derived from dim) beside hnswlib-node (M 16,
// efConstruction 200) and usearch (connectivity 16), over the same
// clustered vectors (bench/vector_data.js). Each build runs in a child
// process of its own, on the same cores, so that peak memory is its own.
// Recall@10 is measured against brute force at a search effort of 100 (L,
// ef, expansion) over 100 queries.
//   node bench/vector_build.bench.js [n=100000] [dims=128,384]
//        [shape=isotropic|planar] [cores=<taskset list, default: the cores
//        this process may use>]
// TAVRIN_MODULE=<path> loads another build of the module (e.g. a copy of
// main's, for a before/after in the same conditions).
// Threads: NativeDiskAnn and usearch use one thread per core given;
// hnswlib-node adds points from JavaScript one at a time, on one thread.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const effort = 100;
const k = 10;
const queryCount = 100;

function child(engine, n, dim, shape, threads) {
  const { clusteredVectors, bruteForceTruth } = require('./vector_data');
  const { data, queries } = clusteredVectors(n, dim, queryCount, shape);
  const truth = bruteForceTruth(data, queries, dim, k);
  const query = (q) => queries.subarray(q * dim, (q + 1) * dim);
  const baseline = process.memoryUsage().rss;
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-vbuild-'));
  const t = process.hrtime.bigint();
  const cpu = process.cpuUsage();
  let search;
  let note = '';
  if (engine === 'NativeDiskAnn') {
    const { NativeDiskAnn } = require(process.env.TAVRIN_MODULE || '../build/tavrin.node');
    const index = NativeDiskAnn.build(Buffer.from(data.buffer, data.byteOffset, data.byteLength),
      dim, path.join(tmp, 'index.dkan'));
    const outcome = index.lastRepairOutcome();
    note = `m ${index.header().pqM}, repair rounds ${outcome.rounds} repaired ${outcome.repaired} unreachable ${outcome.unreachable}`;
    const arrays = Array.from({ length: queryCount }, (_, q) => Array.from(query(q)));
    search = (q) => index.search(arrays[q], k, effort).map((h) => h.slot);
  } else if (engine === 'hnswlib-node') {
    const { HierarchicalNSW } = require('hnswlib-node');
    const index = new HierarchicalNSW('l2', dim);
    index.initIndex(n, 16, 200, 100);
    for (let i = 0; i < n; i++) index.addPoint(Array.from(data.subarray(i * dim, (i + 1) * dim)), i);
    index.setEf(effort);
    note = 'M 16, efConstruction 200, one thread';
    search = (q) => index.searchKnn(Array.from(query(q)), k).neighbors;
  } else {
    const usearch = require('usearch');
    const index = new usearch.Index({ metric: 'l2sq', dimensions: dim, connectivity: 16,
      quantization: 'f32', expansion_search: effort });
    index.add(BigUint64Array.from({ length: n }, (_, i) => BigInt(i)), data, threads);
    note = 'connectivity 16';
    search = (q) => Array.from(index.search(query(q), k, 1).keys, Number);
  }
  const seconds = Number(process.hrtime.bigint() - t) / 1e9;
  const used = process.cpuUsage(cpu);
  const cpuSeconds = (used.user + used.system) / 1e6;
  const peak = process.resourceUsage().maxRSS * 1024;
  let hits = 0;
  for (let q = 0; q < queryCount; q++) hits += search(q).filter((id) => truth[q].has(id)).length;
  fs.rmSync(tmp, { recursive: true, force: true });
  // hnswlib-node adds points one at a time from JavaScript: one thread.
  const engineThreads = engine === 'hnswlib-node' ? 1 : threads;
  process.stdout.write(JSON.stringify({ seconds, cpuSeconds, peak, baseline, recall: hits / (queryCount * k), note, threads: engineThreads }) + '\n');
}

// The cores this process may run on (a taskset narrows them; the children
// keep to them), else all of the machine's.
function allowedCores() {
  try {
    const status = fs.readFileSync('/proc/self/status', 'utf8');
    const line = status.split('\n').find((l) => l.startsWith('Cpus_allowed_list:'));
    if (line) return line.split(':')[1].trim();
  } catch {
    // not Linux: fall through
  }
  return `0-${os.cpus().length - 1}`;
}

function main() {
  const n = Number(process.argv[2] || 100000);
  const dims = (process.argv[3] || '128,384').split(',').map(Number);
  const shape = process.argv[4] || 'isotropic';
  const cores = process.argv[5] || allowedCores();
  const threads = cores.split(',').reduce((sum, part) => {
    const [a, b] = part.split('-').map(Number);
    return sum + (b === undefined ? 1 : b - a + 1);
  }, 0);
  console.log(`${n} ${shape} clustered vectors, cores ${cores} (${threads} threads), recall@10 at effort ${effort}`);
  const mb = (bytes) => (bytes / 2 ** 20).toFixed(0);
  for (const dim of dims) {
    for (const engine of ['NativeDiskAnn', 'hnswlib-node', 'usearch']) {
      const run = spawnSync('taskset', ['-c', cores, process.execPath, __filename, '--child',
        engine, String(n), String(dim), shape, String(threads)], { encoding: 'utf8', maxBuffer: 1 << 26 });
      const line = (run.stdout || '').trim().split('\n').pop();
      if (run.status !== 0 || !line) {
        console.log(`${dim} ${engine}: failed (${run.status}) ${(run.stderr || '').slice(-400)}`);
        continue;
      }
      const r = JSON.parse(line);
      console.log(`dim ${String(dim).padStart(3)} ${engine.padEnd(13)}: ${r.seconds.toFixed(1).padStart(6)} s, ` +
        `${r.cpuSeconds.toFixed(1)} CPU-s (${(r.cpuSeconds / r.seconds).toFixed(1)} cores busy, ` +
        `${Math.round((100 * r.cpuSeconds) / (r.seconds * r.threads))}% of its ${r.threads} thread${r.threads > 1 ? 's' : ''}), ` +
        `peak RSS ${mb(r.peak)} MiB (${mb(r.peak - r.baseline)} MiB above the vectors and truth), ` +
        `recall@10 ${r.recall.toFixed(3)} (${r.note})`);
    }
  }
  console.log(`machine: ${os.cpus().length} cores, load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
}

if (process.argv[2] === '--child') {
  child(process.argv[3], Number(process.argv[4]), Number(process.argv[5]), process.argv[6], Number(process.argv[7]));
} else {
  main();
}
