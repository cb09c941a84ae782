'use strict';
// NativeColumnStore reads beside better-sqlite3 and a JavaScript floor over
// the same rows: 1,000,000 rows of three fields (bench/column_data.js)
// flushed into four segments per field, written to files and mapped with
// loadSegmentFromPath, plus a tail of 10,000 rows. SQLite holds the same
// rows in one in-memory table with an index on each field; candidate sets
// live in a second table joined by key.
//   sortTopK: k = 10, 100, 10,000, both orders, on the float and the text
//     field, beside ORDER BY … LIMIT on the indexed column and beside a
//     JavaScript merge over the same rows held as sorted typed arrays (one
//     per segment and one for the tail; texts as sorted arrays of strings),
//     which returns BigInts like ours.
//   filteredSortTopK, top 100, candidates 1% and 50% of the ids (a roaring
//     Buffer for ours; a joined table for SQLite).
//   A range holding ~1% of the rows (float field), an equality holding
//     ~0.4% (text field): ours returns an id-set Buffer, SQLite the keys.
//   distinctValues of the text field (1,000 values) and of the integer
//     field (~300,000 values) beside SELECT DISTINCT on the indexed column.
// Figures: median (min–max) µs per call over TAVRIN_BENCH_RUNS runs
// (default 15) after one warm-up.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const Sqlite = require('better-sqlite3');
const { NativeColumnStore } = require('../build/tavrin.node');
const { makeRows, page, spread, median, timeUs, WORDS, mulberry32 } = require('./column_data');

const n = Number(process.env.TAVRIN_BENCH_ROWS || 1_000_000);
const runs = Number(process.env.TAVRIN_BENCH_RUNS || 15);
const TAIL = 10_000;
const total = n + TAIL;
const all = makeRows(total);
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-columns-bench-'));

// ---- Ours: four segments per field, mapped from files, and a tail.
const store = new NativeColumnStore();
{
  const writer = new NativeColumnStore();
  let segment = 0;
  for (let p = 0; p < n; p += 10_000) {
    writer.columnAddValuesBatch(page(all, p, Math.min(n, p + 10_000)));
    if ((p + 10_000) % (n / 4) === 0) {
      segment += 1;
      for (const f of ['score', 'count', 'name']) {
        const file = path.join(tmp, `${f}-${segment}.xdic`);
        fs.writeFileSync(file, writer.flushTailBuffer(f, 0, 0));
        store.loadSegmentFromPath(f, String(segment), file);
      }
    }
  }
  store.columnAddValuesBatch(page(all, n, total));
}

// ---- SQLite: the same rows, an index per field.
const db = new Sqlite(':memory:');
db.exec('CREATE TABLE t (id INTEGER PRIMARY KEY, score REAL, count INTEGER, name TEXT)');
{
  const ins = db.prepare('INSERT INTO t VALUES (?, ?, ?, ?)');
  db.transaction(() => {
    for (let i = 0; i < total; i++) ins.run(i, all.scores[i], Number(all.ints[i]), all.texts[i]);
  })();
  for (const c of ['score', 'count', 'name']) db.exec(`CREATE INDEX t_${c} ON t (${c})`);
  db.exec('ANALYZE');
}

// ---- The JavaScript floor: per source, the rows sorted by (value, id).
function sortedSources(values, cmp) {
  const sources = [];
  for (let s = 0; s < 5; s++) {
    const from = s < 4 ? (s * n) / 4 : n;
    const to = s < 4 ? ((s + 1) * n) / 4 : total;
    const order = Array.from({ length: to - from }, (_, i) => from + i);
    order.sort((a, b) => cmp(values[a], values[b]) || a - b);
    const ids = new BigUint64Array(order.length);
    const vals = values instanceof Float64Array ? new Float64Array(order.length) : new Array(order.length);
    order.forEach((row, i) => { ids[i] = all.ids[row]; vals[i] = values[row]; });
    sources.push({ ids, vals });
  }
  return sources;
}
const byScore = sortedSources(all.scores, (a, b) => a - b);
const byName = sortedSources(all.texts, (a, b) => (a < b ? -1 : a > b ? 1 : 0));
// A k-way merge of the sources, each entity once, as BigInts.
function floorTopK(sources, k, desc) {
  const pos = sources.map((s) => (desc ? s.vals.length - 1 : 0));
  const out = [];
  const seen = new Set();
  while (out.length < k) {
    let best = -1;
    for (let s = 0; s < sources.length; s++) {
      const i = pos[s];
      if (i < 0 || i >= sources[s].vals.length) continue;
      if (best < 0) { best = s; continue; }
      const a = sources[s].vals[i], b = sources[best].vals[pos[best]];
      const ai = sources[s].ids[i], bi = sources[best].ids[pos[best]];
      const before = desc ? (a > b || (a === b && ai > bi)) : (a < b || (a === b && ai < bi));
      if (before) best = s;
    }
    if (best < 0) break;
    const id = sources[best].ids[pos[best]];
    pos[best] += desc ? -1 : 1;
    if (!seen.has(id)) { seen.add(id); out.push(id); }
  }
  return out;
}

const ratios = [];
function report(name, ours, peers, goal) {
  const cells = peers.map(([label, t]) => `${label} ${spread(t)}`).join('   ');
  console.log(`  ${name.padEnd(30)} ours ${spread(ours)}   ${cells}`);
  for (const [label, t] of peers)
    ratios.push(`${name} / ${label} ${(median(t) / median(ours)).toFixed(2)}${goal && goal[label] ? ` (goal ${goal[label]})` : ''}`);
}

console.log(`column store reads over ${n} rows in 4 segments + a tail of ${TAIL}, µs per call, ` +
  `load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);

// Sanity: ours and the floor agree.
for (const [field, sources] of [['score', byScore], ['name', byName]])
  for (const desc of [false, true]) {
    const a = store.sortTopK(field, desc ? 'desc' : 'asc', 100);
    const b = floorTopK(sources, 100, desc);
    if (a.join() !== b.join()) throw new Error(`floor and ours differ: ${field} desc=${desc}`);
  }

for (const [field, sources] of [['score', byScore], ['name', byName]]) {
  for (const k of [10, 100, 10_000]) {
    for (const desc of [false, true]) {
      const order = desc ? 'desc' : 'asc';
      const inner = k >= 10_000 ? 1 : 20;
      const ours = timeUs(() => store.sortTopK(field, order, k), runs, inner);
      const sql = db.prepare(`SELECT id FROM t ORDER BY ${field} ${desc ? 'DESC, id DESC' : ', id'} LIMIT ?`.replace(' ,', ',')).pluck();
      const peer = timeUs(() => sql.all(k), runs, inner);
      const floor = timeUs(() => floorTopK(sources, k, desc), runs, inner);
      report(`sortTopK ${field} k=${k} ${order}`, ours, [['better-sqlite3', peer], ['JS floor', floor]],
        k === 100 ? { 'better-sqlite3': '≥ 5', 'JS floor': '≥ 0.5' } : null);
    }
  }
}

for (const density of [0.01, 0.5]) {
  const rand = mulberry32(density * 1000);
  const members = [];
  for (let i = 0; i < total; i++) if (rand() < density) members.push(i);
  const candidates = require('../test/support/id_sets').encode32(members);
  db.exec('DROP TABLE IF EXISTS c; CREATE TABLE c (id INTEGER PRIMARY KEY)');
  const insC = db.prepare('INSERT INTO c VALUES (?)');
  db.transaction(() => { for (const m of members) insC.run(m); })();
  const sql = db.prepare('SELECT t.id FROM t JOIN c ON c.id = t.id ORDER BY t.score, t.id LIMIT 100').pluck();
  const a = store.filteredSortTopK('score', candidates, 'asc', 100);
  const b = sql.all();
  if (a.map(Number).join() !== b.join()) throw new Error(`filtered reads differ at ${density}`);
  const ours = timeUs(() => store.filteredSortTopK('score', candidates, 'asc', 100), runs, 20);
  const peer = timeUs(() => sql.all(), runs, 5);
  report(`filteredSortTopK top 100, ${density * 100}%`, ours, [['better-sqlite3', peer]], { 'better-sqlite3': '≥ 10' });
}

{
  const lo = 0.5;
  const hi = 0.51;
  const sql = db.prepare('SELECT id FROM t WHERE score BETWEEN ? AND ?').pluck();
  const count = sql.all(lo, hi).length;
  const ours = timeUs(() => store.rangeQueryFloat('score', lo, hi), runs, 5);
  const peer = timeUs(() => sql.all(lo, hi), runs, 5);
  report(`range, ${count} rows`, ours, [['better-sqlite3', peer]], { 'better-sqlite3': '≥ 20' });
}
{
  const sql = db.prepare('SELECT id FROM t WHERE name = ?').pluck();
  const count = sql.all(WORDS[0]).length;
  const ours = timeUs(() => store.filterString('name', WORDS[0]), runs, 5);
  const peer = timeUs(() => sql.all(WORDS[0]), runs, 5);
  report(`equality, ${count} rows`, ours, [['better-sqlite3', peer]], { 'better-sqlite3': '≥ 20' });
}
for (const [field, label] of [['name', 'text field'], ['count', 'integer field']]) {
  const sql = db.prepare(`SELECT DISTINCT ${field} FROM t ORDER BY ${field}`).pluck();
  const values = store.distinctValues(field).length;
  const few = Math.max(3, Math.min(runs, 7));
  const ours = timeUs(() => store.distinctValues(field), few);
  const peer = timeUs(() => sql.all(), few);
  report(`distinctValues, ${label} (${values})`, ours, [['better-sqlite3', peer]],
    field === 'name' ? { 'better-sqlite3': '≥ 1' } : null);
}

for (const r of ratios) console.log(`ratio ${r}`);
db.close();
fs.rmSync(tmp, { recursive: true, force: true });
