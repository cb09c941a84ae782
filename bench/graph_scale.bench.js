'use strict';
// NativeGraphAdjacencyIndex at scale, beside three peers on one power-law
// graph (E edges over N entities, 5 verb types; defaults 5,000,000 and
// 1,000,000):
//  - graph: built in memory as a host builds it, one
//    addVerbWithEndpointsByIndex per edge (a UUID text per verb), flushing
//    a tree whenever an add reports it full and compacting its levels while
//    they ask;
//  - better-sqlite3: an in-memory database, one table edge(verb TEXT
//    PRIMARY KEY, source, target, type) indexed on source and on target,
//    inserted in 10,000-row transactions;
//  - kuzu: a node table and a relationship table loaded with COPY from CSV
//    files (writing the CSV is not timed); build and memory only;
//  - a plain JavaScript CSR over typed arrays (out and in offsets and
//    lists): the floor.
// Each system runs in its own process (node --expose-gc), so its memory
// growth over the build is its own (resident set after the build minus
// before, both after a collection). Figures per system:
//  - build seconds and memory growth per edge;
//  - neighbours of 2,000 entities drawn at random (in draw order), out and
//    both directions: p50 in microseconds;
//  - breadth-first walks of 2 and 3 hops, out, from 50 random seeds: edges
//    visited per second (each system counts the edges it visits);
//  - shortest paths (out) between 20 random pairs: p50 in microseconds
//    (the floor searches from both ends, as the graph does; the hop totals
//    are printed to show the answers agree);
//  - PageRank (20 rounds, top 100), weak components and the top 100 by out
//    degree over the whole graph, each as its JavaScript call costs: the
//    first call (after a write: the graph gets one more edge, untimed, and
//    the call collects its whole-graph view from storage), the next call
//    after one more write (the kept view takes the edge) and the median of
//    3 calls after it (the kept view reused). The first call of one
//    analysis may find the view an earlier one kept (the degree ranking
//    shares PageRank's, weak components lay PageRank's out both ways), so
//    after those three figures of all three analyses each is timed once
//    more after an edge to an entity new to the graph (no kept collection
//    can take it: the call that collects its view from storage, unless the
//    engine keeps its whole-graph tally through adds, which takes new
//    entities too; what keeping it costs is in the build time and memory
//    growth). The floor recomputes from its arrays every time.
// The parent runs every system R times (default 2) and prints each figure
// as min..max over the runs, then the ratios the issue's table asks for,
// and the load average before and after.
// Usage: node bench/graph_scale.bench.js [E=5000000] [N=1000000] [R=2]
//        [systems=graph,sqlite,kuzu,csr]
// (TAVRIN_MODULE=path runs that build of the module instead of build/.)
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const TYPES = 5;
const NEIGHBOUR_PROBES = 2000;
const WALK_SEEDS = 50;
const PATH_PAIRS = 20;

// ---- The shared graph: seeded, so every process draws the same edges.

function xorshift(seed) {
  let x = seed >>> 0;
  return () => {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    return x / 4294967296;
  };
}

// Power-law ends: u^3 piles the draws onto few low positions (position 0
// takes about 1% of them), and a multiplicative permutation scatters those
// positions over the id range.
function powerLawEdges(edges, nodes) {
  const rand = xorshift(0x2545f491);
  const src = new Uint32Array(edges);
  const dst = new Uint32Array(edges);
  const scatter = (x, m) => (x * m) % nodes;
  for (let i = 0; i < edges; i++) {
    src[i] = scatter(Math.floor(nodes * rand() ** 3), 48271);
    dst[i] = scatter(Math.floor(nodes * rand() ** 3), 69621);
  }
  return { src, dst };
}

function probes(nodes) {
  const rand = xorshift(0x9e3779b9);
  const pick = () => Math.floor(rand() * nodes);
  return {
    neighbours: Array.from({ length: NEIGHBOUR_PROBES }, pick),
    seeds: Array.from({ length: WALK_SEEDS }, pick),
    pairs: Array.from({ length: PATH_PAIRS }, () => [pick(), pick()]),
    // Other entities, for an untimed pass that gets the calls and the
    // timing code compiled before the timed one.
    warmUp: Array.from({ length: NEIGHBOUR_PROBES }, pick),
  };
}

const verbId = (i) => `6f1c2a40-d9e3-4c1b-8a77-${i.toString(16).padStart(12, '0')}`;
const now = () => process.hrtime.bigint();
const secondsSince = (t0) => Number(now() - t0) / 1e9;
const p50 = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const rss = () => {
  global.gc();
  global.gc();
  return process.memoryUsage().rss;
};
// Microseconds of each call.
const timedEach = (items, fn) => items.map((item) => {
  const t0 = now();
  fn(item);
  return secondsSince(t0) * 1e6;
});
// The first call (after `touch`, untimed), the next call after another
// `touch`, then the median of three more.
function coldWarm(fn, touch) {
  const timed = () => {
    const t0 = now();
    fn();
    return secondsSince(t0);
  };
  if (touch) touch();
  const cold = timed();
  if (touch) touch();
  const afterWrite = timed();
  const warm = [timed(), timed(), timed()];
  return { cold, afterWrite, warm: p50(warm) };
}

// ---- The systems. Each build() returns the query functions.

function buildGraph({ src, dst }) {
  // TAVRIN_MODULE names another build of the module (a copy kept to compare).
  const { NativeGraphAdjacencyIndex } = require(process.env.TAVRIN_MODULE || '../build/tavrin.node');
  const g = new NativeGraphAdjacencyIndex({});
  const trees = g.treeNames();
  for (let i = 0; i < src.length; i++) {
    const r = g.addVerbWithEndpointsByIndex(verbId(i), BigInt(src[i]), BigInt(dst[i]), i % TYPES, '', 1n);
    const full = [r.needsFlushSource, r.needsFlushTarget, r.needsFlushVerbsSource, r.needsFlushVerbsTarget];
    for (let t = 0; t < 4; t++) {
      if (!full[t]) continue;
      g.flushTreeToBinary(trees[t]);
      for (let level = 0; g.needsCompaction(trees[t], level); level++) g.compactTreeToBinary(trees[t], level);
    }
  }
  let extra = src.length;
  return {
    keep: g,
    // One more edge (untimed) before each first call, so that call pays the
    // whole-graph collection a write makes it redo.
    touch: () => g.addVerbWithEndpointsByIndex(verbId(extra++), 0n, 1n, 0, '', 1n),
    // An edge from an entity no edge named before (ints from 2^40 up): no
    // kept collection can take it (the tally kept through adds can).
    fresh: () => g.addVerbWithEndpointsByIndex(verbId(extra), (1n << 40n) + BigInt(extra++), 1n, 0, '', 1n),
    neighbours: (id, direction) => g.getNeighbors(BigInt(id), direction),
    walk: (seed, hops) =>
      g.traverse([BigInt(seed)], { direction: 'out', depth: hops }).edgeVerbInts.length / 8,
    path: (a, b) => {
      const p = g.shortestPath(BigInt(a), BigInt(b), { direction: 'out' });
      return p ? p.cost : null;
    },
    pageRank: () => g.pageRank({ maxIterations: 20, tolerance: 0, topK: 100 }),
    components: () => g.connectedComponents({}),
    topDegree: () => g.topByDegree({ topK: 100 }),
  };
}

function buildSqlite({ src, dst }) {
  const Sqlite = require('better-sqlite3');
  const db = new Sqlite(':memory:');
  db.exec(`CREATE TABLE edge (verb TEXT PRIMARY KEY, source INTEGER NOT NULL,
             target INTEGER NOT NULL, type INTEGER NOT NULL);
           CREATE INDEX edge_source ON edge(source);
           CREATE INDEX edge_target ON edge(target);`);
  const insert = db.prepare('INSERT INTO edge VALUES (?, ?, ?, ?)');
  const page = db.transaction((from, to) => {
    for (let i = from; i < to; i++) insert.run(verbId(i), src[i], dst[i], i % TYPES);
  });
  for (let i = 0; i < src.length; i += 10000) page(i, Math.min(src.length, i + 10000));
  const out = db.prepare('SELECT DISTINCT target FROM edge WHERE source = ? ORDER BY target').pluck();
  const both = db.prepare(
    'SELECT target FROM edge WHERE source = ? UNION SELECT source FROM edge WHERE target = ?').pluck();
  const step = db.prepare('SELECT target FROM edge WHERE source = ?').pluck();
  return {
    keep: db,
    neighbours: (id, direction) => (direction === 'out' ? out.all(id) : both.all(id, id)),
    walk: (seed, hops) => {
      const seen = new Set([seed]);
      let frontier = [seed];
      let edges = 0;
      for (let h = 0; h < hops && frontier.length; h++) {
        const next = [];
        for (const node of frontier) {
          for (const t of step.all(node)) {
            edges++;
            if (!seen.has(t)) {
              seen.add(t);
              next.push(t);
            }
          }
        }
        frontier = next;
      }
      return edges;
    },
  };
}

async function buildKuzu({ src, dst }, nodes, scratch) {
  const kuzu = require('kuzu');
  const nodeCsv = path.join(scratch, 'nodes.csv');
  const edgeCsv = path.join(scratch, 'edges.csv');
  fs.writeFileSync(nodeCsv, Array.from({ length: nodes }, (_, i) => i).join('\n') + '\n');
  const out = fs.openSync(edgeCsv, 'w');
  for (let i = 0; i < src.length; i += 100000) {
    let chunk = '';
    for (let j = i; j < Math.min(src.length, i + 100000); j++) chunk += `${src[j]},${dst[j]},${verbId(j)},${j % TYPES}\n`;
    fs.writeSync(out, chunk);
  }
  fs.closeSync(out);
  const db = new kuzu.Database(path.join(scratch, 'db'));
  const conn = new kuzu.Connection(db);
  await conn.query('CREATE NODE TABLE Entity(id INT64, PRIMARY KEY (id))');
  await conn.query('CREATE REL TABLE Verb(FROM Entity TO Entity, verb STRING, type INT64)');
  return async () => {
    await conn.query(`COPY Entity FROM '${nodeCsv}'`);
    await conn.query(`COPY Verb FROM '${edgeCsv}'`);
    return { keep: [db, conn] };
  };
}

// The floor: CSR out and in lists over typed arrays.
function buildCsr({ src, dst }, nodes) {
  const csr = (from, to) => {
    const offsets = new Uint32Array(nodes + 1);
    for (let i = 0; i < from.length; i++) offsets[from[i] + 1]++;
    for (let v = 0; v < nodes; v++) offsets[v + 1] += offsets[v];
    const list = new Uint32Array(from.length);
    const at = offsets.slice(0, nodes);
    for (let i = 0; i < from.length; i++) list[at[from[i]]++] = to[i];
    return { offsets, list };
  };
  const fwd = csr(src, dst);
  const rev = csr(dst, src);
  const distinct = (a) => {
    a.sort();
    let n = 0;
    for (let i = 0; i < a.length; i++) if (i === 0 || a[i] !== a[i - 1]) a[n++] = a[i];
    return Array.from(a.subarray(0, n));
  };
  const outOf = (v) => fwd.list.subarray(fwd.offsets[v], fwd.offsets[v + 1]);
  const depth = new Int32Array(nodes).fill(-1);
  const side = new Uint8Array(nodes);
  return {
    keep: [fwd, rev],
    neighbours: (id, direction) => {
      if (direction === 'out') return distinct(outOf(id).slice());
      const a = outOf(id);
      const b = rev.list.subarray(rev.offsets[id], rev.offsets[id + 1]);
      const both = new Uint32Array(a.length + b.length);
      both.set(a);
      both.set(b, a.length);
      return distinct(both);
    },
    walk: (seed, hops) => {
      const touched = [seed];
      depth[seed] = 0;
      let frontier = [seed];
      let edges = 0;
      for (let h = 0; h < hops && frontier.length; h++) {
        const next = [];
        for (const node of frontier) {
          for (const t of outOf(node)) {
            edges++;
            if (depth[t] < 0) {
              depth[t] = h + 1;
              touched.push(t);
              next.push(t);
            }
          }
        }
        frontier = next;
      }
      for (const v of touched) depth[v] = -1;
      return edges;
    },
    // Breadth first from both ends, a level at a time from the smaller
    // frontier, until they meet; the hop count of a shortest path.
    path: (a, b) => {
      if (a === b) return 0;
      const touched = [a, b];
      depth[a] = 0;
      side[a] = 1;
      depth[b] = 0;
      side[b] = 2;
      let ahead = [a];
      let behind = [b];
      let hops = null;
      while (hops === null && ahead.length && behind.length) {
        const forward = ahead.length <= behind.length;
        const frontier = forward ? ahead : behind;
        const lists = forward ? fwd : rev;
        const mine = forward ? 1 : 2;
        const next = [];
        for (const node of frontier) {
          for (let i = lists.offsets[node]; i < lists.offsets[node + 1]; i++) {
            const t = lists.list[i];
            if (side[t] === mine) continue;
            if (side[t] !== 0) {
              const total = depth[node] + 1 + depth[t];
              if (hops === null || total < hops) hops = total;
              continue;
            }
            side[t] = mine;
            depth[t] = depth[node] + 1;
            touched.push(t);
            next.push(t);
          }
        }
        if (forward) ahead = next;
        else behind = next;
      }
      for (const v of touched) {
        depth[v] = -1;
        side[v] = 0;
      }
      return hops;
    },
    pageRank: () => {
      const d = 0.85;
      let rank = new Float64Array(nodes).fill(1 / nodes);
      let next = new Float64Array(nodes);
      for (let round = 0; round < 20; round++) {
        let dangling = 0;
        next.fill(0);
        for (let v = 0; v < nodes; v++) {
          const from = fwd.offsets[v];
          const to = fwd.offsets[v + 1];
          if (from === to) {
            dangling += rank[v];
            continue;
          }
          const share = rank[v] / (to - from);
          for (let i = from; i < to; i++) next[fwd.list[i]] += share;
        }
        const base = (1 - d) / nodes + (d * dangling) / nodes;
        for (let v = 0; v < nodes; v++) next[v] = base + d * next[v];
        [rank, next] = [next, rank];
      }
      return topOf(rank, 100);
    },
    components: () => {
      const up = new Int32Array(nodes);
      for (let v = 0; v < nodes; v++) up[v] = v;
      const find = (v) => {
        while (up[v] !== v) {
          up[v] = up[up[v]];
          v = up[v];
        }
        return v;
      };
      for (let i = 0; i < src.length; i++) {
        const a = find(src[i]);
        const b = find(dst[i]);
        if (a !== b) up[a < b ? b : a] = a < b ? a : b;
      }
      const ids = new Int32Array(nodes);
      for (let v = 0; v < nodes; v++) ids[v] = find(v);
      return ids;
    },
    topDegree: () => {
      const degree = new Float64Array(nodes);
      for (let v = 0; v < nodes; v++) degree[v] = fwd.offsets[v + 1] - fwd.offsets[v];
      return topOf(degree, 100);
    },
  };
}

// The k best positions of `scores`, best first (a bounded selection).
function topOf(scores, k) {
  const best = [];
  let floor = -Infinity;
  for (let v = 0; v < scores.length; v++) {
    if (best.length === k && scores[v] <= floor) continue;
    best.push(v);
    if (best.length > 2 * k) {
      best.sort((a, b) => scores[b] - scores[a] || a - b);
      best.length = k;
      floor = scores[best[k - 1]];
    }
  }
  best.sort((a, b) => scores[b] - scores[a] || a - b);
  best.length = Math.min(k, best.length);
  return best;
}

// ---- One system in this process: prints one JSON line.

async function child(system, edges, nodes) {
  const graph = powerLawEdges(edges, nodes);
  const probe = probes(nodes);
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-graph-scale-'));
  const before = rss();
  let t0 = now();
  let q;
  try {
    if (system === 'graph') q = buildGraph(graph);
    else if (system === 'sqlite') q = buildSqlite(graph);
    else if (system === 'csr') q = buildCsr(graph, nodes);
    else if (system === 'kuzu') {
      const load = await buildKuzu(graph, nodes, scratch);
      t0 = now();
      q = await load();
    } else throw new Error(`unknown system ${system}`);
    const r = { system, buildS: secondsSince(t0) };
    r.bytesPerEdge = (rss() - before) / edges;
    r.peakRssMb = process.resourceUsage().maxRSS / 1024;
    if (q.neighbours) {
      for (const direction of ['out', 'both']) {
        const call = (id) => q.neighbours(id, direction);
        timedEach(probe.warmUp, call);
        r[`neighbours_${direction}_p50_us`] = p50(timedEach(probe.neighbours, call));
      }
    }
    if (q.walk) {
      for (const hops of [2, 3]) {
        let visited = 0;
        t0 = now();
        for (const s of probe.seeds) visited += q.walk(s, hops);
        r[`walk_${hops}_edges_per_s`] = visited / secondsSince(t0);
        r[`walk_${hops}_edges`] = visited;
      }
    }
    if (q.path) {
      let found = 0;
      let hops = 0;
      r.path_p50_us = p50(timedEach(probe.pairs, ([a, b]) => {
        const h = q.path(a, b);
        if (h !== null) {
          found++;
          hops += h;
        }
      }));
      r.paths_found = found;
      r.path_hops_total = hops;
    }
    for (const name of ['pageRank', 'components', 'topDegree']) {
      if (!q[name]) continue;
      const { cold, afterWrite, warm } = coldWarm(q[name], q.touch);
      r[`${name}_first_s`] = cold;
      r[`${name}_after_write_s`] = afterWrite;
      r[`${name}_again_s`] = warm;
    }
    for (const name of ['pageRank', 'components', 'topDegree']) {
      if (!q[name]) continue;
      if (q.fresh) q.fresh();
      const t1 = now();
      q[name]();
      r[`${name}_from_storage_s`] = secondsSince(t1);
    }
    r.peakRssMb = process.resourceUsage().maxRSS / 1024;
    console.log(JSON.stringify(r));
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

// ---- The parent: every system R times, then the table.

function parent() {
  const edges = Number(process.argv[2] || 5000000);
  const nodes = Number(process.argv[3] || 1000000);
  const runs = Number(process.argv[4] || 2);
  const systems = (process.argv[5] || 'graph,sqlite,kuzu,csr').split(',');
  console.log(`${edges.toLocaleString('en')} edges over ${nodes.toLocaleString('en')} entities, ${TYPES} verb types, power law; ${runs} runs`);
  console.log(`load average before: ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`);
  const results = {};
  for (let run = 0; run < runs; run++) {
    for (const system of systems) {
      const out = execFileSync(process.execPath,
        ['--expose-gc', '--max-old-space-size=4096', __filename, 'child', system, String(edges), String(nodes)],
        { encoding: 'utf8', maxBuffer: 1 << 24, stdio: ['ignore', 'pipe', 'inherit'] });
      const r = JSON.parse(out.trim().split('\n').pop());
      console.log(`run ${run + 1} ${system}: ${JSON.stringify(r)}`);
      (results[system] ??= []).push(r);
    }
  }
  const range = (system, key) => {
    const values = (results[system] || []).map((r) => r[key]).filter((v) => v !== undefined);
    if (!values.length) return null;
    return [Math.min(...values), Math.max(...values)];
  };
  const fmt = (x) => (Math.abs(x) >= 100 ? x.toFixed(0) : Math.abs(x) >= 1 ? x.toFixed(2) : x.toPrecision(3));
  const show = (r) => (r ? (r[0] === r[1] ? fmt(r[0]) : `${fmt(r[0])}..${fmt(r[1])}`) : '-');
  console.log('\nfigure: ' + systems.join(' | '));
  const keys = [...new Set(Object.values(results).flatMap((rs) => Object.keys(rs[0])))].filter((k) => k !== 'system');
  for (const key of keys) console.log(`${key}: ${systems.map((s) => show(range(s, key))).join(' | ')}`);
  // Ratios, engine over peer; a time ratio below 1 and a rate ratio above
  // 1 favour the engine. Each range pairs the engine's lowest figure with
  // the peer's highest and the other way.
  const ratio = (key, peer) => {
    const a = range('graph', key);
    const b = range(peer, key);
    if (!a || !b) return '-';
    return show([a[0] / b[1], a[1] / b[0]]);
  };
  console.log('\nratios (engine / peer):');
  const rows = [
    ['build time', 'buildS'],
    ['memory growth per edge', 'bytesPerEdge'],
    ['neighbours out p50', 'neighbours_out_p50_us'],
    ['neighbours both p50', 'neighbours_both_p50_us'],
    ['2-hop edges/s', 'walk_2_edges_per_s'],
    ['3-hop edges/s', 'walk_3_edges_per_s'],
    ['shortest path p50', 'path_p50_us'],
    ['PageRank, first call', 'pageRank_first_s'],
    ['PageRank, after a write', 'pageRank_after_write_s'],
    ['PageRank, again', 'pageRank_again_s'],
    ['PageRank, from storage', 'pageRank_from_storage_s'],
    ['weak components, first call', 'components_first_s'],
    ['weak components, after a write', 'components_after_write_s'],
    ['weak components, again', 'components_again_s'],
    ['weak components, from storage', 'components_from_storage_s'],
    ['top 100 by degree, first call', 'topDegree_first_s'],
    ['top 100 by degree, after a write', 'topDegree_after_write_s'],
    ['top 100 by degree, again', 'topDegree_again_s'],
    ['top 100 by degree, from storage', 'topDegree_from_storage_s'],
  ];
  for (const [label, key] of rows)
    console.log(`${label.padEnd(32)} ${['sqlite', 'kuzu', 'csr'].map((p) => `${p} ${ratio(key, p)}`).join('  ')}`);
  console.log(`load average after: ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`);
}

if (process.argv[2] === 'child') {
  child(process.argv[3], Number(process.argv[4]), Number(process.argv[5])).catch((e) => {
    console.error(e);
    process.exit(1);
  });
} else {
  parent();
}
