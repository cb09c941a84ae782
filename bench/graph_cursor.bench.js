'use strict';
// NativeGraphAdjacencyIndex cursors from JavaScript: a whole-graph scan
// with graphCursorNext at maxRows 1000 until done, without and with verb
// ints ("full" projection), in records per second, and a seeded walk from
// 1,000 random entities in both directions. The same scan resumed from each
// batch's token under a new handle (open, one batch, close) shows what a
// caller pays for reopening instead of keeping the handle. No peer: the
// C++ benchmark (bench/cpp/graph_cursor_bench.cpp) sets the scan beside the
// tree's own scan loop.
// Edges: E verbs over N entities (defaults 5,000,000 and 1,000,000) from a
// fixed seeded generator, built in memory with tree flushes and level
// compactions as a host does them.
// Usage: node bench/graph_cursor.bench.js [edges=5000000] [nodes=1000000]
const os = require('node:os');
const { NativeGraphAdjacencyIndex } = require('../build/tavrin.node');
const { xorshift32 } = require('./xorshift');

const E = Number(process.argv[2] || 5000000);
const N = Number(process.argv[3] || 1000000);
const MAX_ROWS = 1000;

const rand = xorshift32();
const now = () => process.hrtime.bigint();
const sinceS = (t0) => Number(now() - t0) / 1e9;

function build() {
  const g = new NativeGraphAdjacencyIndex({});
  const trees = g.treeNames();
  const t0 = now();
  for (let i = 0; i < E; i++) {
    const r = g.addVerbWithEndpointsByIndex(
      `6f1c2a40-d9e3-4c1b-8a77-${i.toString(16).padStart(12, '0')}`,
      BigInt(rand() % N), BigInt(rand() % N), i % 8, '', 1n);
    const full = [r.needsFlushSource, r.needsFlushTarget, r.needsFlushVerbsSource, r.needsFlushVerbsTarget];
    for (let t = 0; t < 4; t++) {
      if (!full[t]) continue;
      g.flushTreeToBinary(trees[t]);
      for (let level = 0; g.needsCompaction(trees[t], level); level++) g.compactTreeToBinary(trees[t], level);
    }
  }
  console.log(`${E.toLocaleString('en')} verbs over ${N.toLocaleString('en')} entities; built in ${sinceS(t0).toFixed(1)} s`);
  return g;
}

// Walks a cursor to its end; [records, batches, seconds].
function drain(g, options) {
  const t0 = now();
  const h = g.graphCursorOpen(options);
  let records = 0;
  let batches = 0;
  for (;;) {
    const b = g.graphCursorNext(h, MAX_ROWS);
    records += b.subgraph.edgeSources.length / 8;
    batches++;
    if (b.done) break;
  }
  g.graphCursorClose(h);
  return [records, batches, sinceS(t0)];
}

function reopening(g) {
  const t0 = now();
  let token;
  let records = 0;
  for (;;) {
    const h = g.graphCursorOpen(token ? { cursor: token } : {});
    const b = g.graphCursorNext(h, MAX_ROWS);
    g.graphCursorClose(h);
    records += b.subgraph.edgeSources.length / 8;
    if (b.done) break;
    token = b.cursor;
  }
  return [records, sinceS(t0)];
}

const g = build();
const line = (what, [records, batches, s]) =>
  console.log(`${what}: ${records} records in ${batches} batches, ${s.toFixed(3)} s, ${(records / s / 1e6).toFixed(2)} M records/s`);
line('scan, maxRows 1000', drain(g, {}));
line('scan, maxRows 1000, verb ints', drain(g, { projection: 'full' }));
const seeds = Array.from({ length: 1000 }, () => BigInt(rand() % N));
line('seeded walk, 1,000 seeds, both directions', drain(g, { seeds }));
const [records, s] = reopening(g);
console.log(`scan reopened from each token: ${records} records, ${s.toFixed(3)} s, ${(records / s / 1e6).toFixed(2)} M records/s`);
console.log(`machine load (1 min average) at the end: ${os.loadavg()[0].toFixed(2)}`);
