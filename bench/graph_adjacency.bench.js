'use strict';
// NativeGraphAdjacencyIndex adding verbs (relationships), beside two stores
// driven from Node that keep the same edges:
//  - better-sqlite3: one table edge(verb TEXT PRIMARY KEY, source, target,
//    type, subtype) with an index on source and one on target, inserted in
//    1000-row transactions (WAL, synchronous=NORMAL, exclusive locking);
//  - kuzu: a node table of entities and a relationship table of verbs,
//    bulk-loaded from CSV files with COPY (the CSV writing is not timed).
// The graph lines:
//  - in memory: addVerbWithEndpoints of every verb, flushing a tree to
//    bytes whenever an add reports that it reached its memtable threshold
//    (the bytes are dropped; a host would store them);
//  - persistent, logs deferred: each add returns once its records are in
//    the page cache; at the end one log flush makes them durable, and the
//    four trees are flushed, written, synced and registered as files and
//    their manifests taken (what a host does at a checkpoint);
//  - persistent, logs at-ack (as opened): each add returns once its
//    records are synced, so it waits for the device: a smaller n.
// The log mode is switched through a probe of the test module, which the
// benchmark loads for that reason (the same classes as the module).
// Edges: n verbs over n/4 entities, sources and targets drawn from a fixed
// seeded generator, verb ids canonical UUID texts, 8 verb types.
// Verbs per second, best of 3 rounds (1 round for the at-ack line). Ends
// with ratio lines: the graph's throughput over each peer's (above 1: the
// graph is faster).
// Usage: node bench/graph_adjacency.bench.js [n=1000000] [nSynced=5000]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const Sqlite = require('better-sqlite3');
const probes = require('../build/tavrin_test.node');
const { xorshift32 } = require('./xorshift');

const { NativeGraphAdjacencyIndex } = probes;

const n = Number(process.argv[2] || 1000000);
const nSynced = Number(process.argv[3] || 5000);
const rounds = 3;
const types = ['relatedTo', 'creates', 'references', 'contains', 'memberOf', 'dependsOn', 'precedes', 'mentions'];

let kuzu = null;
try {
  kuzu = require('kuzu');
} catch (e) {
  console.error(`[bench] kuzu not available (${e.message.split('\n')[0]}); its lines are skipped`);
}

function edges(count) {
  const rand = xorshift32();
  const nodes = Math.max(1, Math.floor(count / 4));
  const out = new Array(count);
  for (let i = 0; i < count; i++) {
    out[i] = {
      verb: `6f1c2a40-d9e3-4c1b-8a77-${i.toString(16).padStart(12, '0')}`,
      source: rand() % nodes,
      target: rand() % nodes,
      type: types[i % types.length],
    };
  }
  return { list: out, nodes };
}

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-graph-bench-'));
let dirs = 0;
const freshDir = () => fs.mkdtempSync(path.join(scratch, `r${dirs++}-`));

function graphAdd(list, options, { deferred = false, checkpoint = false } = {}) {
  const g = new NativeGraphAdjacencyIndex(options);
  if (deferred) probes.probeGraphLogDurability(g, 'deferred');
  const t0 = process.hrtime.bigint();
  for (const e of list) {
    const r = g.addVerbWithEndpoints(e.verb, BigInt(e.source), BigInt(e.target), e.type, '', 1n);
    if (r.needsFlushSource) g.flushTreeToBinary('source');
    if (r.needsFlushTarget) g.flushTreeToBinary('target');
    if (r.needsFlushVerbsSource) g.flushTreeToBinary('verbs-source');
    if (r.needsFlushVerbsTarget) g.flushTreeToBinary('verbs-target');
  }
  if (deferred) probes.probeGraphFlushLogs(g);
  if (checkpoint) {
    for (const tree of g.treeNames()) {
      const f = g.flushTreeToBinary(tree);
      if (!f) continue;
      const file = path.join(options.persistenceDir, `${f.sstableId}.bssu`);
      fs.writeFileSync(file, f.data);
      const fd = fs.openSync(file, 'r');
      fs.fdatasyncSync(fd);
      fs.closeSync(fd);
      g.registerMmapSstable(tree, f.sstableId, f.level, file);
      g.getManifestJson(tree);
    }
  }
  return Number(process.hrtime.bigint() - t0) / 1e9;
}

function sqliteAdd(list) {
  const db = new Sqlite(path.join(freshDir(), 'edges.db'));
  db.pragma('journal_mode = WAL');
  db.pragma('synchronous = NORMAL');
  db.pragma('locking_mode = EXCLUSIVE');
  db.exec(`CREATE TABLE edge (verb TEXT PRIMARY KEY, source INTEGER NOT NULL,
             target INTEGER NOT NULL, type TEXT NOT NULL, subtype TEXT NOT NULL);
           CREATE INDEX edge_source ON edge(source);
           CREATE INDEX edge_target ON edge(target);`);
  const insert = db.prepare('INSERT OR REPLACE INTO edge VALUES (?, ?, ?, ?, ?)');
  const page = db.transaction((rows) => {
    for (const e of rows) insert.run(e.verb, e.source, e.target, e.type, '');
  });
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < list.length; i += 1000) page(list.slice(i, i + 1000));
  db.pragma('wal_checkpoint(TRUNCATE)');
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  db.close();
  return s;
}

async function kuzuAdd(list, nodes) {
  const dir = freshDir();
  const nodeCsv = path.join(dir, 'nodes.csv');
  const edgeCsv = path.join(dir, 'edges.csv');
  fs.writeFileSync(nodeCsv, Array.from({ length: nodes }, (_, i) => i).join('\n') + '\n');
  fs.writeFileSync(edgeCsv, list.map((e) => `${e.source},${e.target},${e.verb},${e.type}`).join('\n') + '\n');
  const db = new kuzu.Database(path.join(dir, 'db'));
  const conn = new kuzu.Connection(db);
  await conn.query('CREATE NODE TABLE Entity(id INT64, PRIMARY KEY (id))');
  await conn.query('CREATE REL TABLE Verb(FROM Entity TO Entity, verb STRING, type STRING)');
  const t0 = process.hrtime.bigint();
  await conn.query(`COPY Entity FROM '${nodeCsv}'`);
  await conn.query(`COPY Verb FROM '${edgeCsv}'`);
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  await db.close();
  return s;
}

async function best(fn) {
  let min = Infinity;
  for (let r = 0; r < rounds; r++) min = Math.min(min, await fn());
  return min;
}

async function main() {
  const { list, nodes } = edges(n);
  const perSecond = (count, s) => count / s;
  const line = (label, count, s) =>
    console.log(`${label.padEnd(52)} ${Math.round(perSecond(count, s)).toLocaleString('en').padStart(12)} verbs/s`);
  console.log(`${n.toLocaleString('en')} verbs over ${nodes.toLocaleString('en')} entities`);

  const memory = await best(() => graphAdd(list, {}));
  line('graph, in memory', n, memory);
  const checkpointed = await best(() =>
    graphAdd(list, { persistenceDir: freshDir() }, { deferred: true, checkpoint: true }));
  line('graph, persistent, logs deferred, flushed + trees written', n, checkpointed);
  const synced = graphAdd(list.slice(0, nSynced), { persistenceDir: freshDir() });
  line(`graph, persistent, logs at-ack (n=${nSynced})`, nSynced, synced);
  const sqlite = await best(() => sqliteAdd(list));
  line('better-sqlite3, indexed edge table, 1000-row transactions', n, sqlite);
  let kuzuS = null;
  if (kuzu) {
    kuzuS = await best(() => kuzuAdd(list, nodes));
    line('kuzu, COPY from CSV', n, kuzuS);
  }
  console.log('ratio graph in memory / better-sqlite3:', (sqlite / memory).toFixed(2));
  console.log('ratio graph persistent, trees written / better-sqlite3:', (sqlite / checkpointed).toFixed(2));
  if (kuzuS !== null) {
    console.log('ratio graph in memory / kuzu COPY:', (kuzuS / memory).toFixed(2));
    console.log('ratio graph persistent, trees written / kuzu COPY:', (kuzuS / checkpointed).toFixed(2));
  }
}

main().finally(() => fs.rmSync(scratch, { recursive: true, force: true }));
