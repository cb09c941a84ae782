'use strict';
// NativeMetadataIndex.addToIndex (with a durable id mapper for the entity
// ints) in three engine settings: its own in-memory engine; a directory
// engine whose shard logs sync each write ("at-ack"); the same with deferred
// logs synced every 1000 entities. Beside it, better-sqlite3 inserting the
// same (entity, field, value) rows into a table with an index on (field,
// value), in 1000-row transactions (WAL, synchronous=OFF, in a temporary
// file). The entities are generated: flat layout with an id, a type and a
// creation time, 9 more fields, a 2-element tag array and ~25 words of free
// text. The sqlite rows are the index's own pairs (its extracted fields and
// words as computed natively are not reachable from JavaScript, so the rows
// are the document's fields, tags and distinct bio words, the same count the
// index posts). Entities per second; TAVRIN_BENCH_ENTITIES sets the count
// (default 1,000,000), TAVRIN_BENCH_MODES the modes (default
// "memory,deferred,at-ack").
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const Sqlite = require('better-sqlite3');
const native = require('../build/tavrin.node');
const { indexWithMapper } = require('./index_setup');

const { NativeLsmEngine } = native;

const n = Number(process.env.TAVRIN_BENCH_ENTITIES || 1_000_000);
const WORDS = ('alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november ' +
  'oscar papa quebec romeo sierra tango uniform victor whiskey xray yankee zulu amber basalt cobalt dune ' +
  'ember fjord granite harbor iris jade kelp lagoon marble nectar onyx pebble quartz ridge slate tundra').split(' ');

let seed = 42;
function rand(m) {
  seed = (seed * 1103515245 + 12345) >>> 0;
  return seed % m;
}
function uuidText(i) {
  const h = i.toString(16).padStart(12, '0');
  return `${((i * 2654435761) >>> 0).toString(16).padStart(8, '0')}-0000-4000-8000-${h}`;
}
function entity(i) {
  const bio = Array.from({ length: 25 }, () => WORDS[rand(WORDS.length)]).join(' ');
  return {
    id: uuidText(i), noun: 'person', createdAt: 1700000000000 + i * 1000, name: `user ${i}`,
    city: `city${rand(500)}`, age: rand(90), score: rand(10000) / 100, active: rand(2) === 1,
    country: `c${rand(50)}`, status: `s${rand(5)}`, rank: rand(1000), bio,
    tags: [`t${rand(100)}`, `t${rand(100) + 100}`],
  };
}

const docs = [];
for (let i = 0; i < n; i++) docs.push(entity(i));
const texts = docs.map((d) => JSON.stringify(d));
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-mindex-bench-'));

// mode: 'memory', 'at-ack' or 'deferred' (synced every 1000 entities).
function ours(mode) {
  const dir = fs.mkdtempSync(path.join(tmp, `${mode}-`));
  const { index, mapper } = indexWithMapper(native, dir, n);
  let engine = null;
  if (mode !== 'memory') {
    engine = NativeLsmEngine.openWithDir(path.join(dir, 'lsm'), null, { idSpace: 'u32' });
    engine.setLogDurability(mode === 'at-ack' ? 'at-ack' : 'deferred');
    index.setLsmEngine(engine);
  }
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < n; i++) {
    index.addToIndex(docs[i].id, texts[i], 1n);
    if (mode === 'deferred' && (i + 1) % 1000 === 0) engine.syncDirtyLogs();
  }
  if (engine) engine.syncDirtyLogs();
  return Number(process.hrtime.bigint() - t0) / 1e9;
}

function rowsOf(doc) {
  const rows = [];
  for (const [k, v] of Object.entries(doc)) {
    if (k === 'bio') continue;
    if (Array.isArray(v)) for (const t of v) rows.push([k, String(t).toLowerCase()]);
    else rows.push([k, String(v).toLowerCase()]);
  }
  const seen = new Set();
  for (const w of `${doc.bio} ${doc.name} ${doc.city} ${doc.country} ${doc.status}`.toLowerCase().split(/[^a-z0-9_]+/)) {
    if (w.length >= 2 && !seen.has(w)) { seen.add(w); rows.push(['__words__', w]); }
  }
  return rows;
}

function sqlite() {
  const db = new Sqlite(path.join(tmp, 'peer.db'));
  db.pragma('journal_mode = WAL');
  db.pragma('synchronous = OFF');
  db.exec('CREATE TABLE postings (entity INTEGER NOT NULL, field TEXT NOT NULL, value TEXT NOT NULL)');
  db.exec('CREATE INDEX postings_fv ON postings (field, value, entity)');
  const insert = db.prepare('INSERT INTO postings (entity, field, value) VALUES (?, ?, ?)');
  // The rows are built a block of entities at a time outside the timed
  // part (all of them at once would not fit the heap at a million).
  let rowCount = 0;
  let pending = 0;
  let ns = 0n;
  db.exec('BEGIN');
  for (let start = 0; start < n; start += 1000) {
    const block = [];
    for (let i = start; i < Math.min(n, start + 1000); i++) block.push(rowsOf(docs[i]));
    const t0 = process.hrtime.bigint();
    for (let j = 0; j < block.length; j++) {
      for (const [f, v] of block[j]) {
        insert.run(start + j, f, v);
        rowCount++;
        if (++pending === 1000) { db.exec('COMMIT'); db.exec('BEGIN'); pending = 0; }
      }
    }
    ns += process.hrtime.bigint() - t0;
  }
  const t0 = process.hrtime.bigint();
  db.exec('COMMIT');
  const s = Number(ns + process.hrtime.bigint() - t0) / 1e9;
  db.close();
  return { s, rowCount };
}

async function main() {
  const modes = (process.env.TAVRIN_BENCH_MODES || 'memory,deferred,at-ack').split(',');
  const ourTimes = [];
  for (const m of modes) {
    ourTimes.push([m, ours(m)]);
    // The index is dropped before the next mode: with --expose-gc its
    // native memory goes too once the finalizers ran.
    if (global.gc) {
      global.gc();
      await new Promise(setImmediate);
      global.gc();
      await new Promise(setImmediate);
    }
  }
  const b = sqlite();
  fs.rmSync(tmp, { recursive: true, force: true });
  const rate = (s) => Math.round(n / s).toLocaleString('en-US');
  for (const [m, s] of ourTimes)
    console.log(`metadata index addToIndex, ${m}: ${n} entities in ${s.toFixed(2)} s, ${rate(s)} entities/s, ` +
      `${(b.s / s).toFixed(2)}x sqlite`);
  console.log(`better-sqlite3 (entity, field, value) rows, 1000-row transactions: ${b.rowCount} rows in ${b.s.toFixed(2)} s, ${rate(b.s)} entities/s`);
  console.log(`load average ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`);
}

main();
