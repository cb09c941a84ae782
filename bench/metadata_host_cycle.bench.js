'use strict';
// The metadata index run as a host runs it, beside better-sqlite3, in one
// invocation. Each side runs in its own child process so that its peak
// resident memory and its disk are its own.
//
// Ours: a persistent NativeLsmEngine (u32) under a NativeBinaryIdMapper,
// both with deferred logs; after every 1,000 entities the engine's dirty
// logs are synced and the mapper flushed; when the memory the memtable
// holds (memtableHeldBytes) passes 256 MiB it is drained with flushAsync,
// the table registered, the logs committed through its last epoch and
// trimmed (the same once more at the end); then, when the mapper says a
// store is over its maintenance threshold, a budgeted maintain() pass runs
// (its time counts in the ingest).
// Peer: better-sqlite3 in WAL mode with synchronous=FULL (each 1,000-entity
// transaction synced), an EAV table (entity, field, value) indexed on
// (field, value, entity), an id table for the UUID texts, and an FTS5 table
// of the text.
//
// Entities: an id, a type, an ISO date-time spread over a year, nine more
// fields, two tags and 20-30 words drawn from 5,000. Rows of the report:
// ingest rate (with the processor time of all threads per entity and our
// phases), disk after ingest (ours by kind of file, allocated and apparent,
// and the table bytes per entity by section, reverse records apart), peak
// resident memory, then reads (median
// of TAVRIN_BENCH_RUNS runs after a warm-up, both sides returning UUID
// texts): a day of the date-time field, a 3-word text query whose top 100
// are used, ne, eq, AND, in-50 and two counts.
//
// TAVRIN_BENCH_ENTITIES (default 100000), TAVRIN_BENCH_RUNS (default 11),
// TAVRIN_BENCH_FLUSH_MB (default 256: the memtable size that drains it),
// TAVRIN_BENCH_RSS_LIMIT_MB (default 4800: a side that grows past it stops
// and reports how far it got), TAVRIN_BENCH_ROUNDS (default 1: whole
// rounds, figures shown as ranges), TAVRIN_MODULE (another build of the
// module to load instead of build/tavrin.node, e.g. a copy kept to compare).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { median: medianOf } = require('./timing');

const n = Number(process.env.TAVRIN_BENCH_ENTITIES || 100_000);
const runs = Number(process.env.TAVRIN_BENCH_RUNS || 11);
const rssLimit = Number(process.env.TAVRIN_BENCH_RSS_LIMIT_MB || 4800) * 1024 * 1024;
const BATCH = 1000;
const FLUSH_AT = Number(process.env.TAVRIN_BENCH_FLUSH_MB || 256) * 1024 * 1024;
// The time a host gives one mapper maintenance pass.
const MAINTAIN_BUDGET_MS = 1000;
const DAY = 86_400_000;
const T0 = Date.UTC(2024, 0, 1);

// Per-entity generator: the same entity for the same i on both sides.
function generator(i) {
  let s = (i * 0x9e3779b1 + 0x7f4a7c15) >>> 0;
  return (m) => {  // mulberry32
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) % m;
  };
}
const SYL = 'ba be bi bo bu ka ke ki ko ku la le li lo lu ma me mi mo mu na ne ni no nu ra re ri ro ru ta te ti to tu za ze zi zo zu'.split(' ');
// 5,000 distinct three-syllable words (40^3 would allow 64,000).
const B = SYL.length;
const VOCAB = Array.from({ length: 5000 }, (_, k) =>
  SYL[k % B] + SYL[Math.floor(k / B) % B] + SYL[Math.floor(k / (B * B)) % B]);
function uuidText(i) {
  const h = i.toString(16).padStart(12, '0');
  return `${((i * 2654435761) >>> 0).toString(16).padStart(8, '0')}-0000-4000-8000-${h}`;
}
function entity(i) {
  const r = generator(i);
  const words = Array.from({ length: 20 + r(11) }, () => VOCAB[r(VOCAB.length)]).join(' ');
  const at = T0 + r(365) * DAY + r(DAY);
  return {
    id: uuidText(i), noun: 'person', joinedAt: new Date(at).toISOString(), name: `user ${i}`,
    city: `city${r(500)}`, age: r(90), score: r(10000) / 100, active: r(2) === 1,
    country: `c${r(50)}`, status: `s${r(5)}`, rank: r(1000), bio: words,
    tags: [`t${r(100)}`, `t${r(100) + 100}`],
  };
}

const dayFrom = new Date(T0 + 100 * DAY).toISOString();
const dayTo = new Date(T0 + 101 * DAY).toISOString();
const QUERY_WORDS = [VOCAB[11], VOCAB[2222], VOCAB[4321]];
const TAGS50 = Array.from({ length: 50 }, (_, k) => `t${k * 4}`);

function diskBytes(dir) {
  let total = 0;
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) total += diskBytes(p);
    else total += fs.statSync(p).blocks * 512;
  }
  return total;
}
// Allocated and apparent bytes by kind of file: index tables, live logs,
// log archives, the id mapper's files, the rest.
function diskKinds(dir) {
  const kinds = {};
  const kindOf = (p) => {
    if (p.endsWith('.sst')) return 'tables';
    if (p.endsWith('.archive')) return 'archives';
    if (/memtable-shard-\d+\.log$/.test(p)) return 'logs';
    if (p.includes(`${path.sep}u2i${path.sep}`) || p.includes(`${path.sep}i2u${path.sep}`)) return 'mapper';
    return 'other';
  };
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) { walk(p); continue; }
      const st = fs.statSync(p);
      const k = (kinds[kindOf(p)] ??= { files: 0, allocated: 0, apparent: 0 });
      k.files++;
      k.allocated += st.blocks * 512;
      k.apparent += st.size;
    }
  };
  walk(dir);
  return kinds;
}
// Bytes of the tables under `dir` by section (header, directory, keys,
// payloads, bloom), the directory, keys and payloads split between the
// reverse records (fields "\x1Frev\x1F<int>") and the value postings.
function tableSections(dir) {
  const out = { header: 0, bloom: 0, entries: { reverse: 0, postings: 0 } };
  for (const part of ['directory', 'keys', 'payloads']) out[part] = { reverse: 0, postings: 0 };
  const REV = Buffer.from('\x1Frev\x1F');
  for (const name of fs.readdirSync(dir)) {
    if (!name.endsWith('.sst')) continue;
    const b = fs.readFileSync(path.join(dir, name));
    const count = Number(b.readBigUInt64LE(16));
    const keysAt = 128 + 40 * count;
    out.header += 128;
    out.bloom += Number(b.readBigUInt64LE(40));
    let lastField = -1;
    for (let k = 0; k < count; k++) {
      const r = 128 + 40 * k;
      const fieldLen = b.readUInt16LE(r);
      const fieldAt = b.readUInt32LE(r + 4);
      const side = b.compare(REV, 0, REV.length, keysAt + fieldAt,
        keysAt + fieldAt + Math.min(fieldLen, REV.length)) === 0 ? 'reverse' : 'postings';
      out.entries[side]++;
      out.directory[side] += 40;
      // A field text shared by consecutive records is counted once.
      out.keys[side] += b.readUInt16LE(r + 2) + (fieldAt === lastField ? 0 : fieldLen);
      lastField = fieldAt;
      out.payloads[side] += Number(b.readBigUInt64LE(r + 20));
    }
  }
  return out;
}
function peakRss() {
  const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync('/proc/self/status', 'utf8'));
  return m ? Number(m[1]) * 1024 : process.memoryUsage().rss;
}
const median = (fn) => medianOf(fn, runs);
const elapsed = (t0) => Number(process.hrtime.bigint() - t0) / 1e9;
// Processor seconds of every thread of the process since `c0`.
const cpuSeconds = (c0) => { const c = process.cpuUsage(c0); return (c.user + c.system) / 1e6; };

// Ingest in 1,000-entity batches; `add` takes the batch's entities and
// texts, `sync` ends a batch. Generation is outside the timed part. Stops
// at the memory limit, reporting the entities done.
async function ingest(add, sync) {
  let s = 0;
  let cpu = 0;
  let done = 0;
  for (let start = 0; start < n; start += BATCH) {
    const docs = [];
    for (let i = start; i < Math.min(n, start + BATCH); i++) docs.push(entity(i));
    const texts = docs.map((d) => JSON.stringify(d));
    const t0 = process.hrtime.bigint();
    const c0 = process.cpuUsage();
    add(docs, texts, start);
    await sync();
    s += elapsed(t0);
    cpu += cpuSeconds(c0);
    done += docs.length;
    if (process.memoryUsage().rss > rssLimit) return { s, cpu, done, stopped: true };
  }
  return { s, cpu, done, stopped: false };
}

async function ours(dir) {
  const native = require(process.env.TAVRIN_MODULE ? path.resolve(process.env.TAVRIN_MODULE) : '../build/tavrin.node');
  const { indexWithMapper } = require('./index_setup');
  const { index, mapper } = indexWithMapper(native, dir, n);
  const engine = native.NativeLsmEngine.openWithDir(path.join(dir, 'lsm'), null, { idSpace: 'u32' });
  engine.setLogDurability('deferred');
  index.setLsmEngine(engine);
  const tables = path.join(dir, 'lsm', 'tables');
  let tableNo = 0;
  const phases = { add: 0, sync: 0, drain: 0, commit: 0, trim: 0, maintain: 0, flushes: 0, passes: 0 };
  const drain = async () => {
    let t = process.hrtime.bigint();
    const out = await engine.flushAsync(path.join(tables, `t${++tableNo}.sst`));
    if (out === null) return;
    engine.registerSstablePath(out.path);
    phases.drain += elapsed(t);
    t = process.hrtime.bigint();
    engine.commitFlushThrough(out.lastDurableEpoch);
    phases.commit += elapsed(t);
    t = process.hrtime.bigint();
    engine.trimLogs();
    phases.trim += elapsed(t);
    phases.flushes++;
    if (mapper.maintenanceStatus().some((st) => st.overThreshold)) {
      t = process.hrtime.bigint();
      await mapper.maintain(MAINTAIN_BUDGET_MS);
      phases.maintain += elapsed(t);
      phases.passes++;
    }
  };
  const r = await ingest((docs, texts) => {
    const t = process.hrtime.bigint();
    for (let k = 0; k < docs.length; k++) index.addToIndex(docs[k].id, texts[k], 1n);
    phases.add += elapsed(t);
  }, async () => {
    const t = process.hrtime.bigint();
    engine.syncDirtyLogs();
    mapper.flush();
    phases.sync += elapsed(t);
    if (engine.memtableHeldBytes() > FLUSH_AT) await drain();
  });
  const t = process.hrtime.bigint();
  const c0 = process.cpuUsage();
  await drain();
  r.s += elapsed(t);
  r.cpu += cpuSeconds(c0);
  const result = { ...r, phases, disk: diskBytes(dir), diskKinds: diskKinds(dir), sections: tableSections(tables) };
  const filter = (f) => () => index.getIdsForFilter(JSON.stringify(f)).length;
  result.reads = {
    range: median(filter({ joinedAt: { gte: dayFrom, lt: dayTo } })),
    text: median(() => JSON.parse(index.getIdsForTextQuery(QUERY_WORDS.join(' '))).slice(0, 100).length),
    ne: median(filter({ status: { ne: 's0' } })),
    eq: median(filter({ city: 'city7' })),
    and: median(filter({ city: 'city7', status: 's2' })),
    in50: median(filter({ tags: { in: TAGS50 } })),
    count: median(() => index.getIdsCount('country', '"c7"')),
    count2: median(() => index.getIdsIntersectionCount('country', '"c7"', 'status', '"s2"')),
  };
  result.peak = peakRss();
  return result;
}

async function sqlite(dir) {
  const Sqlite = require('better-sqlite3');
  const file = path.join(dir, 'peer.db');
  const db = new Sqlite(file);
  db.pragma('journal_mode = WAL');
  db.pragma('synchronous = FULL');
  db.exec('CREATE TABLE ids (entity INTEGER PRIMARY KEY, uuid TEXT NOT NULL UNIQUE)');
  db.exec('CREATE TABLE eav (entity INTEGER NOT NULL, field TEXT NOT NULL, value TEXT NOT NULL)');
  db.exec('CREATE INDEX eav_fve ON eav (field, value, entity)');
  db.exec('CREATE VIRTUAL TABLE words USING fts5(body)');
  const insId = db.prepare('INSERT INTO ids VALUES (?, ?)');
  const ins = db.prepare('INSERT INTO eav VALUES (?, ?, ?)');
  const insText = db.prepare('INSERT INTO words (rowid, body) VALUES (?, ?)');
  const r = await ingest((docs, texts, start) => {
    db.exec('BEGIN');
    for (let k = 0; k < docs.length; k++) {
      const e = start + k;
      const d = docs[k];
      insId.run(e, d.id);
      for (const [f, v] of Object.entries(d)) {
        if (f === 'id' || f === 'bio') continue;
        if (Array.isArray(v)) for (const x of v) ins.run(e, f, String(x).toLowerCase());
        else ins.run(e, f, typeof v === 'string' ? (f === 'joinedAt' ? v : v.toLowerCase()) : String(v));
      }
      insText.run(e, d.bio);
    }
    db.exec('COMMIT');
  }, async () => {});
  db.exec('ANALYZE');
  const q = (sql) => { const st = db.prepare(sql).pluck(); return (...a) => () => st.all(...a).length; };
  // Statements are prepared once, outside the timed runs, as ours are.
  const one = (sql) => { const st = db.prepare(sql).pluck(); return (...a) => () => st.get(...a); };
  const eq = 'SELECT uuid FROM eav JOIN ids USING (entity) WHERE field = ? AND value = ?';
  const reads = {
    range: median(q('SELECT uuid FROM eav JOIN ids USING (entity) WHERE field = ? AND value >= ? AND value < ?')(
      'joinedAt', dayFrom, dayTo)),
    text: median(q('SELECT uuid FROM words JOIN ids ON ids.entity = words.rowid WHERE words MATCH ? ' +
      'ORDER BY rank LIMIT 100')(QUERY_WORDS.join(' OR '))),
    ne: median(q('SELECT uuid FROM eav JOIN ids USING (entity) WHERE field = ? AND value != ?')('status', 's0')),
    eq: median(q(eq)('city', 'city7')),
    and: median(q('SELECT uuid FROM ids WHERE entity IN (SELECT entity FROM eav WHERE field = ? AND value = ? ' +
      'INTERSECT SELECT entity FROM eav WHERE field = ? AND value = ?)')('city', 'city7', 'status', 's2')),
    in50: median(q(`SELECT DISTINCT uuid FROM eav JOIN ids USING (entity) WHERE field = 'tags' AND value IN ` +
      `(${TAGS50.map(() => '?').join(',')})`)(...TAGS50)),
    count: median(one('SELECT count(*) FROM eav WHERE field = ? AND value = ?')('country', 'c7')),
    count2: median(one('SELECT count(*) FROM (SELECT entity FROM eav WHERE field = ? AND value = ? ' +
      'INTERSECT SELECT entity FROM eav WHERE field = ? AND value = ?)')('country', 'c7', 'status', 's2')),
  };
  db.close();
  return { ...r, disk: diskBytes(dir), reads, peak: peakRss() };
}

async function child(side) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `tavrin-host-${side}-`));
  try {
    const out = side === 'ours' ? await ours(dir) : await sqlite(dir);
    process.stdout.write(JSON.stringify(out));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function parent() {
  const rounds = Number(process.env.TAVRIN_BENCH_ROUNDS || 1);
  const all = { ours: [], sqlite: [] };
  const loads = [];
  for (let k = 0; k < rounds; k++) {
    for (const side of ['ours', 'sqlite']) {
      loads.push(os.loadavg()[0]);
      const p = spawnSync(process.execPath, ['--expose-gc', __filename, side],
        { encoding: 'utf8', maxBuffer: 1 << 26, stdio: ['ignore', 'pipe', 'inherit'] });
      if (p.status !== 0) throw new Error(`${side} child failed (status ${p.status}, signal ${p.signal})`);
      all[side].push(JSON.parse(p.stdout));
    }
  }
  loads.push(os.loadavg()[0]);
  const range = (xs, f = (x) => x.toFixed(2)) => {
    const lo = Math.min(...xs);
    const hi = Math.max(...xs);
    return lo === hi ? f(lo) : `${f(lo)}-${f(hi)}`;
  };
  const GiB = 1024 ** 3;
  const o = all.ours;
  const s = all.sqlite;
  console.log(`metadata index host cycle, ${n} entities, ${rounds} round(s); load average (1 min) ` +
    `${range(loads)}`);
  for (const r of [...o, ...s]) if (r.stopped) console.log(`  STOPPED at the memory limit after ${r.done} entities`);
  const rate = (r) => r.done / r.s;
  console.log(`  ingest, durable    ours ${range(o.map(rate), Math.round)} entities/s ` +
    `(${range(o.map((r) => r.s / r.done * 1e6), (x) => x.toFixed(1))} us/entity), ` +
    `sqlite ${range(s.map(rate), Math.round)}; ratio ${range(o.map((r, k) => rate(r) / rate(s[k])))}`);
  console.log(`    processor time     ours ${range(o.map((r) => r.cpu / r.done * 1e6), (x) => x.toFixed(1))} us/entity, ` +
    `sqlite ${range(s.map((r) => r.cpu / r.done * 1e6), (x) => x.toFixed(1))} us/entity (all threads)`);
  const ph = o.map((r) => r.phases);
  console.log(`    ours phases (s): add ${range(ph.map((p) => p.add))}, sync ${range(ph.map((p) => p.sync))}, ` +
    `drain ${range(ph.map((p) => p.drain))}, commit ${range(ph.map((p) => p.commit))}, ` +
    `trim ${range(ph.map((p) => p.trim))}, flushes ${range(ph.map((p) => p.flushes), String)}, ` +
    `mapper maintenance ${range(ph.map((p) => p.maintain))} in ${range(ph.map((p) => p.passes), String)} passes`);
  console.log(`  disk after ingest  ours ${range(o.map((r) => r.disk / GiB), (x) => x.toFixed(3))} GiB, ` +
    `sqlite ${range(s.map((r) => r.disk / GiB), (x) => x.toFixed(3))} GiB; ratio ` +
    `${range(o.map((r, k) => r.disk / s[k].disk))}`);
  const MiB = 1024 ** 2;
  for (const [kind, k] of Object.entries(o[0].diskKinds)) {
    console.log(`    ours ${kind.padEnd(8)} ${String(k.files).padStart(3)} files, ` +
      `${range(o.map((r) => (r.diskKinds[kind]?.allocated ?? 0) / MiB), (x) => x.toFixed(1))} MiB allocated, ` +
      `${range(o.map((r) => (r.diskKinds[kind]?.apparent ?? 0) / MiB), (x) => x.toFixed(1))} MiB apparent`);
  }
  const sec = o[0].sections;
  const perEntity = (x) => (x / o[0].done).toFixed(0);
  console.log(`    ours table bytes per entity (first round): header+bloom ${perEntity(sec.header + sec.bloom)}; ` +
    ['directory', 'keys', 'payloads'].map((p) =>
      `${p} reverse ${perEntity(sec[p].reverse)} / postings ${perEntity(sec[p].postings)}`).join('; ') +
    `; entries per entity reverse ${perEntity(sec.entries.reverse)} / postings ${perEntity(sec.entries.postings)}`);
  console.log(`  peak resident      ours ${range(o.map((r) => r.peak / GiB))} GiB, ` +
    `sqlite ${range(s.map((r) => r.peak / GiB))} GiB`);
  const names = { range: 'day of a date-time', text: '3-word text, top 100', ne: 'ne', eq: 'eq',
    and: 'AND of two', in50: 'in-50', count: 'count', count2: 'AND count' };
  console.log('  reads, median ms (count); ratio = sqlite time / ours');
  for (const [key, name] of Object.entries(names)) {
    console.log(`    ${name.padEnd(21)} ours ${range(o.map((r) => r.reads[key].ms), (x) => x.toFixed(3))} ` +
      `(${o[0].reads[key].count})  sqlite ${range(s.map((r) => r.reads[key].ms), (x) => x.toFixed(3))} ` +
      `(${s[0].reads[key].count})  ratio ${range(o.map((r, k) => s[k].reads[key].ms / r.reads[key].ms))}`);
  }
}

if (process.argv[2] === 'ours' || process.argv[2] === 'sqlite') {
  child(process.argv[2]).catch((e) => { console.error(e); process.exit(1); });
} else {
  parent();
}
