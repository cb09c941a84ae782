'use strict';
// NativeColumnStore writes beside better-sqlite3 and DuckDB over the same
// 1,000,000 rows of three fields (a float score, an integer, a text of 1,000
// distinct values): columnAddValuesBatch in pages of 10,000 rows plus the
// flushes into four segments per field, a loop of single adds (addFloat,
// addNumeric, addString) with the same flushes, better-sqlite3 inserting the
// rows in one transaction (an in-memory table keyed by the entity int), and
// DuckDB's appender (an in-memory table). Each side starts from the same
// typed arrays and array of texts. Then scalarsForIds for 100 ids × the
// three fields over the flushed and loaded segments, beside better-sqlite3
// selecting the same 100 rows by their key.
// Figures: median (min–max) of TAVRIN_BENCH_RUNS runs (default 5).
const os = require('node:os');
const Sqlite = require('better-sqlite3');
const { DuckDBInstance } = require('@duckdb/node-api');
const { NativeColumnStore } = require('../build/tavrin.node');
const { makeRows, page, spread, median, timeUs, mulberry32 } = require('./column_data');

const n = Number(process.env.TAVRIN_BENCH_ROWS || 1_000_000);
const runs = Number(process.env.TAVRIN_BENCH_RUNS || 5);
const PAGE = 10_000;
const FIELDS = ['score', 'count', 'name'];
const rows = makeRows(n);
const intNumbers = Float64Array.from(rows.ints, Number);

function flushAll(store, segments) {
  for (const f of FIELDS) segments.push([f, store.flushTailBuffer(f, 0, 0)]);
}

// The whole ingest of one side, in rows per second.
function rate(ms) {
  return n / (ms / 1000);
}

function oursBatch() {
  const store = new NativeColumnStore();
  const segments = [];
  const t0 = process.hrtime.bigint();
  for (let p = 0; p < n; p += PAGE) {
    store.columnAddValuesBatch(page(rows, p, Math.min(n, p + PAGE)));
    if ((p + PAGE) % (n / 4) === 0) flushAll(store, segments);
  }
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  return { ms, store, segments };
}

function oursSingle() {
  const store = new NativeColumnStore();
  const segments = [];
  const { ids, scores, texts } = rows;
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < n; i++) {
    const id = ids[i];
    store.addFloat('score', scores[i], id);
    store.addNumeric('count', intNumbers[i], id);
    store.addString('name', texts[i], id);
    if ((i + 1) % (n / 4) === 0) flushAll(store, segments);
  }
  return Number(process.hrtime.bigint() - t0) / 1e6;
}

function sqliteInsert() {
  const db = new Sqlite(':memory:');
  db.exec('CREATE TABLE t (id INTEGER PRIMARY KEY, score REAL, count INTEGER, name TEXT)');
  const ins = db.prepare('INSERT INTO t VALUES (?, ?, ?, ?)');
  const { scores, texts } = rows;
  const t0 = process.hrtime.bigint();
  db.transaction(() => {
    for (let i = 0; i < n; i++) ins.run(i, scores[i], intNumbers[i], texts[i]);
  })();
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  return { ms, db };
}

async function duckAppend() {
  const instance = await DuckDBInstance.create(':memory:');
  const connection = await instance.connect();
  await connection.run('CREATE TABLE t (id INTEGER, score DOUBLE, count INTEGER, name VARCHAR)');
  const { scores, texts } = rows;
  const t0 = process.hrtime.bigint();
  const appender = await connection.createAppender('t');
  for (let i = 0; i < n; i++) {
    appender.appendInteger(i);
    appender.appendDouble(scores[i]);
    appender.appendInteger(intNumbers[i]);
    appender.appendVarchar(texts[i]);
    appender.endRow();
  }
  appender.flushSync();
  appender.closeSync();
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  connection.closeSync();
  return ms;
}

async function main() {
  console.log(`column store writes: ${n} rows × 3 fields, load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  const batch = [];
  const single = [];
  const sqlite = [];
  const duck = [];
  let kept = null;
  let keptDb = null;
  for (let r = 0; r < runs; r++) {
    const b = oursBatch();
    batch.push(b.ms);
    kept = b;
    single.push(oursSingle());
    const s = sqliteInsert();
    sqlite.push(s.ms);
    if (keptDb) keptDb.close();
    keptDb = s.db;
    duck.push(await duckAppend());
  }
  const line = (name, ms) => console.log(`  ${name.padEnd(34)} ${spread(ms, 1).padStart(28)} ms  ` +
    `${(rate(median(ms)) / 1e6).toFixed(2)} M rows/s`);
  line('ours, columnAddValuesBatch + flushes', batch);
  line('ours, single adds + flushes', single);
  line('better-sqlite3, one transaction', sqlite);
  line('DuckDB appender', duck);
  console.log(`ratio columnAddValuesBatch / better-sqlite3 rows/s ${(median(sqlite) / median(batch)).toFixed(1)} (goal ≥ 20)`);
  console.log(`ratio columnAddValuesBatch / DuckDB appender rows/s ${(median(duck) / median(batch)).toFixed(1)} (goal ≥ 4)`);

  // scalarsForIds over the four loaded segments of each field.
  const store = new NativeColumnStore();
  kept.segments.forEach(([field, bytes], i) => store.loadSegmentFromBuffer(field, String(i + 1), bytes));
  const rand = mulberry32(3);
  const batches = Array.from({ length: 64 }, () => Array.from({ length: 100 }, () => Math.floor(rand() * n)));
  const bigBatches = batches.map((b) => b.map(BigInt));
  let k = 0;
  const ours = timeUs(() => store.scalarsForIds(FIELDS, bigBatches[k++ & 63]), runs * 10, 50);
  const select = keptDb.prepare(`SELECT id, score, count, name FROM t WHERE id IN (${Array(100).fill('?').join(',')})`);
  k = 0;
  const peer = timeUs(() => select.all(...batches[k++ & 63]), runs * 10, 50);
  console.log(`  ${'scalarsForIds, 100 ids × 3 fields'.padEnd(34)} ours ${spread(ours)} µs   better-sqlite3 ${spread(peer)} µs`);
  console.log(`ratio scalarsForIds / better-sqlite3 by key ${(median(peer) / median(ours)).toFixed(1)} (goal ≥ 20)`);
  keptDb.close();
}

main();
