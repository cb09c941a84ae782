'use strict';
// planFind over 100,000 entities: a plan with a filter (status, 20%), a
// one-hop graph stage from a hub of 10,000 out-neighbours and the float
// column "score" ascending, limit 100. Beside it the same page composed in
// JavaScript from the three indexes' own calls (the walk's node Buffer, the
// neighbours' UUIDs, filterIdsWithin, a candidate bitmap and
// filteredSortTopK, the page's UUIDs), and better-sqlite3 answering it as
// one SQL statement over an EAV table, an edge table and an indexed score
// column. The three answers are checked equal first. Median (min–max) of
// TAVRIN_BENCH_RUNS runs (default 31) after one warm-up.
// TAVRIN_BENCH_ENTITIES sets the entity count.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const Sqlite = require('better-sqlite3');
const engine = require('../build/tavrin.node');
const { indexWithMapper } = require('./index_setup');

const { NativeGraphAdjacencyIndex, NativeColumnStore, planFind } = engine;
const { makeRows, mulberry32 } = require('./column_data');
const { encode32 } = require('../test/support/id_sets');

const n = Number(process.env.TAVRIN_BENCH_ENTITIES || 100_000);
const runs = Number(process.env.TAVRIN_BENCH_RUNS || 31);
const HUB_DEGREE = 10_000;
const EDGES_PER_ENTITY = 3;

const random = mulberry32(11);
const rand = (m) => Math.floor(random() * m);
function uuidText(i) {
  const h = i.toString(16).padStart(12, '0');
  return `${((i * 2654435761) >>> 0).toString(16).padStart(8, '0')}-0000-4000-8000-${h}`;
}
function verbText(i) {
  return `${((i * 40503) >>> 0).toString(16).padStart(8, '0')}-1111-4000-8000-${i.toString(16).padStart(12, '0')}`;
}
function stats(fn) {
  fn();
  const times = [];
  for (let r = 0; r < runs; r++) {
    const t0 = process.hrtime.bigint();
    fn();
    times.push(Number(process.hrtime.bigint() - t0) / 1e3);
  }
  times.sort((a, b) => a - b);
  return { median: times[runs >> 1], min: times[0], max: times[runs - 1] };
}
const show = (t) => `${t.median.toFixed(0)} µs (${t.min.toFixed(0)}–${t.max.toFixed(0)})`;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-find-bench-'));
const rows = makeRows(n);
const status = Array.from({ length: n }, () => `s${rand(5)}`);
const edges = [];
const hub = 0;
const hubTargets = new Set();
while (hubTargets.size < HUB_DEGREE) hubTargets.add(1 + rand(n - 1));
for (const t of hubTargets) edges.push([hub, t]);
for (let i = 1; i < n; i++) for (let e = 0; e < EDGES_PER_ENTITY; e++) edges.push([i, rand(n)]);

// The engine's three indexes; entity i gets int i.
const { index, mapper } = indexWithMapper(engine, tmp, n);
for (let i = 0; i < n; i++) index.addToIndex(uuidText(i), JSON.stringify({ noun: 'item', status: status[i] }), 1n);
if (mapper.getInt(Buffer.from(uuidText(n - 1).replace(/-/g, ''), 'hex')) !== n - 1)
  throw new Error('entity ints are not minted in order');
const graph = new NativeGraphAdjacencyIndex({});
edges.forEach(([s, t], v) => graph.addVerbWithEndpointsByIndex(verbText(v), BigInt(s), BigInt(t), 0, '', 1n));
const store = new NativeColumnStore();
for (let p = 0; p < n; p += 10_000) {
  const end = Math.min(n, p + 10_000);
  const entityInts = Buffer.from(rows.ids.buffer, p * 8, (end - p) * 8);
  store.columnAddValuesBatch([{ field: 'score', kind: 'float', entityInts,
    values: Buffer.from(rows.scores.buffer, p * 8, (end - p) * 8) }]);
}
const segment = store.flushTailBuffer('score', 0, 0);
fs.writeFileSync(path.join(tmp, 'score.xdic'), segment);
store.loadSegmentFromPath('score', '1', path.join(tmp, 'score.xdic'));

const plan = JSON.stringify({
  filter: { status: 's1' },
  connected: { from: uuidText(hub), depth: 1, direction: 'out' },
  orderBy: { field: 'score', descending: false },
  limit: 100,
});
const ours = () => planFind(index, graph, store, plan).ids;

// The same page from the indexes' own calls.
const filterText = JSON.stringify({ status: 's1' });
function composed() {
  const walked = graph.traverse([BigInt(hub)], { direction: 'out', depth: 1, includeEdges: false, includeDepth: false });
  const nodes = new BigUint64Array(walked.nodes.buffer, walked.nodes.byteOffset, walked.nodes.length / 8);
  const neighbours = [];
  for (const v of nodes) if (v !== BigInt(hub)) neighbours.push(v);
  const uuids = index.intsToUuidsBig(neighbours);
  const intOf = new Map();
  uuids.forEach((u, k) => intOf.set(u, Number(neighbours[k])));
  const matched = index.filterIdsWithin(filterText, uuids);
  const candidates = encode32(matched.map((u) => intOf.get(u)));
  const top = store.filteredSortTopK('score', candidates, 'asc', 100);
  return index.intsToUuidsBig(top);
}

// better-sqlite3: one row per (entity, field, value), an edge table, and
// the score column indexed.
const db = new Sqlite(path.join(tmp, 'peer.db'));
db.pragma('journal_mode = WAL');
db.pragma('synchronous = OFF');
db.exec(`CREATE TABLE ent (id INTEGER PRIMARY KEY, uuid TEXT);
  CREATE TABLE meta (entity INTEGER, field TEXT, value TEXT);
  CREATE TABLE edge (src INTEGER, dst INTEGER);
  CREATE TABLE score (entity INTEGER PRIMARY KEY, v REAL);`);
db.transaction(() => {
  const e = db.prepare('INSERT INTO ent VALUES (?, ?)');
  const m = db.prepare('INSERT INTO meta VALUES (?, ?, ?)');
  const s = db.prepare('INSERT INTO score VALUES (?, ?)');
  for (let i = 0; i < n; i++) {
    e.run(i, uuidText(i));
    m.run(i, 'noun', 'item');
    m.run(i, 'status', status[i]);
    s.run(i, rows.scores[i]);
  }
  const g = db.prepare('INSERT INTO edge VALUES (?, ?)');
  for (const [a, b] of edges) g.run(a, b);
})();
db.exec(`CREATE INDEX meta_fv ON meta (field, value, entity);
  CREATE INDEX edge_sd ON edge (src, dst);
  CREATE INDEX score_v ON score (v, entity);
  ANALYZE;`);
const sql = db.prepare(`SELECT ent.uuid FROM edge
  JOIN meta ON meta.entity = edge.dst AND meta.field = 'status' AND meta.value = ?
  JOIN score ON score.entity = edge.dst
  JOIN ent ON ent.id = edge.dst
  WHERE edge.src = ? GROUP BY edge.dst ORDER BY score.v, edge.dst LIMIT 100`).pluck();
const peer = () => sql.all('s1', hub);

const a = ours();
const b = composed();
const c = peer();
if (a.length !== 100 || a.join() !== b.join() || a.join() !== c.join())
  throw new Error(`the three answers differ (${a.length}, ${b.length}, ${c.length})`);

console.log(`find plan over ${n.toLocaleString('en')} entities (${edges.length.toLocaleString('en')} verbs, hub of ` +
  `${HUB_DEGREE.toLocaleString('en')}; filter 20%, one hop, score ascending, limit 100), median (min–max) of ${runs}, ` +
  `load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
const tOurs = stats(ours);
const tComposed = stats(composed);
const tPeer = stats(peer);
console.log(`  planFind                 ${show(tOurs)}`);
console.log(`  JavaScript composition   ${show(tComposed)}   ratio ${(tComposed.median / tOurs.median).toFixed(2)} (goal ≥ 2)`);
console.log(`  better-sqlite3           ${show(tPeer)}   ratio ${(tPeer.median / tOurs.median).toFixed(2)} (goal ≥ 10)`);
db.close();
fs.rmSync(tmp, { recursive: true, force: true });
