'use strict';
// NativeMetadataIndex reads beside better-sqlite3 over the same generated
// entities: getIdsForFilter for an equality matching 1%, the AND of two
// equalities, a range over one day of minute-bucketed times (as two bounds
// and as "between"), "in" with 50 values, "ne", and a 3-word
// getIdsForTextQuery beside an FTS5 MATCH. Both sides return every matching
// UUID text. SQLite holds one row per entity (an index per queried column)
// in a temporary WAL file, and an FTS5 table of the text. Median of 21 runs
// after one warm-up, the same count for both sides (a median of 7 moved
// with the runs a young-generation collection landed in).
// TAVRIN_BENCH_RUNS sets the count of runs, TAVRIN_BENCH_ENTITIES the
// count of entities (default 1,000,000).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const Sqlite = require('better-sqlite3');
const engine = require('../build/tavrin.node');
const { indexWithMapper } = require('./index_setup');
const { median: medianOf } = require('./timing');

const n = Number(process.env.TAVRIN_BENCH_ENTITIES || 1_000_000);
const runs = Number(process.env.TAVRIN_BENCH_RUNS || 21);
const WORDS = ('alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november ' +
  'oscar papa quebec romeo sierra tango uniform victor whiskey xray yankee zulu').split(' ');
const T0 = 1_700_000_000_000 - (1_700_000_000_000 % 60_000);
const SPAN_MS = 30 * 86_400_000;  // times spread over 30 days

let seed = 7;
function rand(m) {  // mulberry32
  seed = (seed + 0x6d2b79f5) >>> 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) % m;
}
function uuidText(i) {
  const h = i.toString(16).padStart(12, '0');
  return `${((i * 2654435761) >>> 0).toString(16).padStart(8, '0')}-0000-4000-8000-${h}`;
}
const rows = [];
for (let i = 0; i < n; i++) {
  rows.push({
    id: uuidText(i), cat: `c${rand(100)}`, status: `s${rand(5)}`,
    at: T0 + Math.floor((i / n) * SPAN_MS), tag: `t${rand(1000)}`,
    text: Array.from({ length: 6 }, () => WORDS[rand(WORDS.length)]).join(' '),
  });
}
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-mfilter-bench-'));
const dayStart = T0 + 10 * 86_400_000;
const dayEnd = dayStart + 86_400_000;
const tags50 = Array.from({ length: 50 }, (_, k) => `t${k * 20}`);

const median = (fn) => medianOf(fn, runs);

const { index, mapper } = indexWithMapper(engine, tmp, n);
for (const r of rows) {
  index.addToIndex(r.id, JSON.stringify({ id: r.id, noun: 'item', cat: r.cat, status: r.status, at: r.at,
    tag: r.tag, text: r.text }), 1n);
}

const db = new Sqlite(path.join(tmp, 'peer.db'));
db.pragma('journal_mode = WAL');
db.pragma('synchronous = OFF');
db.exec('CREATE TABLE e (id INTEGER PRIMARY KEY, uuid TEXT, cat TEXT, status TEXT, at INTEGER, tag TEXT)');
db.exec('CREATE VIRTUAL TABLE t USING fts5(body)');
const ins = db.prepare('INSERT INTO e VALUES (?, ?, ?, ?, ?, ?)');
const insText = db.prepare('INSERT INTO t (rowid, body) VALUES (?, ?)');
db.transaction(() => {
  rows.forEach((r, i) => { ins.run(i, r.id, r.cat, r.status, r.at, r.tag); insText.run(i, r.text); });
})();
for (const c of ['cat', 'status', 'at', 'tag']) db.exec(`CREATE INDEX e_${c} ON e (${c})`);
db.exec('ANALYZE');
const q = (sql) => { const st = db.prepare(sql).pluck(); return (...a) => st.all(...a).length; };

const cases = [
  ['equality at 1%', { cat: 'c7' }, q('SELECT uuid FROM e WHERE cat = ?'), ['c7']],
  ['AND of two', { cat: 'c7', status: 's2' }, q('SELECT uuid FROM e WHERE cat = ? AND status = ?'), ['c7', 's2']],
  ['range over a day', { at: { gte: dayStart, lt: dayEnd } }, q('SELECT uuid FROM e WHERE at >= ? AND at < ?'),
    [dayStart, dayEnd]],
  // The same day as one range: two bounds in one operator object are two
  // range sets intersected, "between" is a single range set.
  ['day, between', { at: { between: [dayStart, dayEnd - 1] } }, q('SELECT uuid FROM e WHERE at BETWEEN ? AND ?'),
    [dayStart, dayEnd - 1]],
  ['in with 50 values', { tag: { in: tags50 } },
    q(`SELECT uuid FROM e WHERE tag IN (${tags50.map(() => '?').join(',')})`), tags50],
  ['ne', { status: { ne: 's0' } }, q('SELECT uuid FROM e WHERE status != ?'), ['s0']],
];
console.log(`metadata index filters over ${n} entities (median of ${runs}, ms; both sides return the UUID texts)`);
for (const [name, filter, peer, args] of cases) {
  const text = JSON.stringify(filter);
  const a = median(() => index.getIdsForFilter(text).length);
  const b = median(() => peer(...args));
  console.log(`  ${name.padEnd(18)} ours ${a.ms.toFixed(2).padStart(9)} (${a.count} ids)  sqlite ` +
    `${b.ms.toFixed(2).padStart(9)} (${b.count})  ratio ${(b.ms / a.ms).toFixed(2)}`);
}
const words = 'alpha bravo charlie';
const a = median(() => JSON.parse(index.getIdsForTextQuery(words)).length);
const fts = db.prepare('SELECT e.uuid FROM t JOIN e ON e.id = t.rowid WHERE t MATCH ? ORDER BY rank').pluck();
const b = median(() => fts.all('alpha OR bravo OR charlie').length);
console.log(`  ${'3-word text query'.padEnd(18)} ours ${a.ms.toFixed(2).padStart(9)} (${a.count} ids)  sqlite FTS5 ` +
  `${b.ms.toFixed(2).padStart(9)} (${b.count})  ratio ${(b.ms / a.ms).toFixed(2)}`);
db.close();
fs.rmSync(tmp, { recursive: true, force: true });
