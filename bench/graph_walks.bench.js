'use strict';
// NativeGraphAdjacencyIndex reads and walks from JavaScript, beside kuzu
// running the equivalent queries on the same edges:
//  - neighbours of 2,000 random entities, out direction: getNeighbors
//    beside MATCH (a)-[:Verb]->(b) RETURN DISTINCT b.id (prepared); p50 and
//    p99 in microseconds;
//  - breadth-first reach of 2, 3 and 4 hops, out direction, from 50
//    random seeds: traverse (edges and depths collected) beside MATCH
//    (a)-[:Verb* SHORTEST 1..k]->(b) RETURN count(*) (one shortest path per
//    reached entity, kuzu's breadth-first form); the figure is the graph's
//    reported edges per second, and kuzu's is given the same edge count;
//  - shortest paths between 20 random pairs, out direction.
// Edges: E verbs over N entities (defaults 5,000,000 and 1,000,000),
// sources and targets from a fixed seeded generator; the graph is built in
// memory with tree flushes and level compactions as a host does them; kuzu
// COPYs from CSV.
// Usage: node bench/graph_walks.bench.js [edges=5000000] [nodes=1000000]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { NativeGraphAdjacencyIndex } = require('../build/tavrin.node');
const { xorshift32 } = require('./xorshift');

const E = Number(process.argv[2] || 5000000);
const N = Number(process.argv[3] || 1000000);
let kuzu = null;
try {
  kuzu = require('kuzu');
} catch (e) {
  console.error(`[bench] kuzu not available (${e.message.split('\n')[0]}); its lines are skipped`);
}

const rand = xorshift32();
const src = new Uint32Array(E);
const dst = new Uint32Array(E);
for (let i = 0; i < E; i++) { src[i] = rand() % N; dst[i] = rand() % N; }
const pick = (count) => Array.from({ length: count }, () => rand() % N);

const pct = (us) => {
  us.sort((a, b) => a - b);
  return [us[Math.floor(us.length / 2)], us[Math.floor(us.length * 0.99)]];
};
const now = () => process.hrtime.bigint();
const sinceUs = (t0) => Number(now() - t0) / 1e3;

async function main() {
  console.log(`${E.toLocaleString('en')} verbs over ${N.toLocaleString('en')} entities`);
  const g = new NativeGraphAdjacencyIndex({});
  const trees = g.treeNames();
  let t0 = now();
  for (let i = 0; i < E; i++) {
    const r = g.addVerbWithEndpointsByIndex(
      `6f1c2a40-d9e3-4c1b-8a77-${i.toString(16).padStart(12, '0')}`, BigInt(src[i]), BigInt(dst[i]), i % 8, '', 1n);
    const full = [r.needsFlushSource, r.needsFlushTarget, r.needsFlushVerbsSource, r.needsFlushVerbsTarget];
    for (let t = 0; t < 4; t++) {
      if (!full[t]) continue;
      const tree = trees[t];
      g.flushTreeToBinary(tree);
      for (let level = 0; g.needsCompaction(tree, level); level++) g.compactTreeToBinary(tree, level);
    }
  }
  console.log(`graph built in ${(sinceUs(t0) / 1e6).toFixed(1)} s`);

  let conn = null;
  let scratch = null;
  if (kuzu) {
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-walks-bench-'));
    const nodeCsv = path.join(scratch, 'nodes.csv');
    const edgeCsv = path.join(scratch, 'edges.csv');
    fs.writeFileSync(nodeCsv, Array.from({ length: N }, (_, i) => i).join('\n') + '\n');
    const out = fs.openSync(edgeCsv, 'w');
    for (let i = 0; i < E; i += 100000) {
      let chunk = '';
      for (let j = i; j < Math.min(E, i + 100000); j++) chunk += `${src[j]},${dst[j]},${j}\n`;
      fs.writeSync(out, chunk);
    }
    fs.closeSync(out);
    const db = new kuzu.Database(path.join(scratch, 'db'));
    conn = new kuzu.Connection(db);
    await conn.query('CREATE NODE TABLE Entity(id INT64, PRIMARY KEY (id))');
    await conn.query('CREATE REL TABLE Verb(FROM Entity TO Entity, verb INT64)');
    t0 = now();
    await conn.query(`COPY Entity FROM '${nodeCsv}'`);
    await conn.query(`COPY Verb FROM '${edgeCsv}'`);
    console.log(`kuzu loaded in ${(sinceUs(t0) / 1e6).toFixed(1)} s`);
  }

  const probe = pick(2000);
  const ours = [];
  for (const id of probe) {
    t0 = now();
    g.getNeighbors(BigInt(id), 'out');
    ours.push(sinceUs(t0));
  }
  const [o50, o99] = pct(ours);
  let line = `neighbours, out: graph p50 ${o50.toFixed(1)} us p99 ${o99.toFixed(1)} us`;
  if (conn) {
    const st = await conn.prepare('MATCH (a:Entity {id: $id})-[:Verb]->(b:Entity) RETURN DISTINCT b.id');
    const theirs = [];
    for (const id of probe) {
      t0 = now();
      const r = await conn.execute(st, { id });
      await r.getAll();
      theirs.push(sinceUs(t0));
    }
    const [k50, k99] = pct(theirs);
    line += `; kuzu p50 ${k50.toFixed(1)} us p99 ${k99.toFixed(1)} us`;
    console.log(`ratio graph walks neighbours p50 (kuzu / graph): ${(k50 / o50).toFixed(2)}`);
  }
  console.log(line);

  const seeds = pick(50);
  for (const hops of [2, 3, 4]) {
    let edges = 0;
    t0 = now();
    for (const s of seeds) {
      const r = g.traverse([BigInt(s)], { direction: 'out', depth: hops });
      edges += r.edgeVerbInts.length / 8;
    }
    const oursS = sinceUs(t0) / 1e6;
    let l = `traverse ${hops} hops, out: ${edges} edges, graph ${Math.round(edges / oursS).toLocaleString('en')} edges/s`;
    if (conn) {
      const st = await conn.prepare(
        `MATCH (a:Entity {id: $id})-[:Verb* SHORTEST 1..${hops}]->(b:Entity) RETURN count(*)`);
      t0 = now();
      for (const id of seeds) {
        const r = await conn.execute(st, { id });
        await r.getAll();
      }
      const theirS = sinceUs(t0) / 1e6;
      l += `; kuzu ${Math.round(edges / theirS).toLocaleString('en')} edges/s`;
      console.log(`ratio graph walks traverse ${hops} hops (kuzu s / graph s): ${(theirS / oursS).toFixed(2)}`);
    }
    console.log(l);
  }

  const pairs = Array.from({ length: 20 }, () => [rand() % N, rand() % N]);
  t0 = now();
  let found = 0;
  for (const [a, b] of pairs) found += g.shortestPath(BigInt(a), BigInt(b), { direction: 'out' }) ? 1 : 0;
  const oursS = sinceUs(t0) / 1e6;
  let l = `shortest path, out: ${pairs.length} pairs (${found} found), graph ${(pairs.length / oursS).toFixed(1)} paths/s`;
  if (conn) {
    const st = await conn.prepare(
      'MATCH p = (a:Entity {id: $a})-[:Verb* SHORTEST 1..30]->(b:Entity {id: $b}) RETURN length(p)');
    t0 = now();
    let kfound = 0;
    for (const [a, b] of pairs) {
      const r = await conn.execute(st, { a, b });
      kfound += (await r.getAll()).length > 0 ? 1 : 0;
    }
    const theirS = sinceUs(t0) / 1e6;
    l += `; kuzu (${kfound} found) ${(pairs.length / theirS).toFixed(1)} paths/s`;
    console.log(`ratio graph walks shortest path (kuzu s / graph s): ${(theirS / oursS).toFixed(2)}`);
  }
  console.log(l);
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
}

main();
