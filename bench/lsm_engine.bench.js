'use strict';
// NativeLsmEngine beside classic-level (LevelDB) doing the same posting
// work from Node: n postings (field, value, entity int) spread over
// `fields` fields x `values` values, then posting-list reads of random keys.
// LevelDB holds a posting as its own key (field 0x1F value 0x1F int as 8
// big-endian bytes, empty value), the usual way to keep sets in an ordered
// key/value store; a posting-list read is a range read over the key's
// prefix. Lines:
//  - write: the engine's single inserts with its logs in 'deferred' mode,
//    then syncDirtyLogs(); LevelDB batches of 1000 puts without sync, then
//    one synced put. Both are process-crash safe per call and power-loss
//    safe at the end.
//  - seal: the engine's flushAsync to a table, registered; LevelDB
//    compactRange over everything (its memtable and level-0 files into
//    sorted tables).
//  - read: `reads` random keys, whole posting lists: the engine's
//    readPostingListFromPaths over the sealed table (a Buffer of the
//    portable bitmap); LevelDB iterator over the key's range, every int
//    decoded.
// ns per posting (write) or per list (read), best of 3 rounds, and the
// engine's rate over LevelDB's (above 1: the engine is faster).
// Usage: node bench/lsm_engine.bench.js [n=200000] [reads=20000]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { ClassicLevel } = require('classic-level');
const { NativeLsmEngine } = require('..');

const n = Number(process.argv[2] ?? 200000);
const reads = Number(process.argv[3] ?? 20000);
const fields = 8;
const values = 1000;

const postings = [];
for (let i = 0; i < n; ++i) {
  const key = (i * 2654435761) % (fields * values);
  postings.push([`field_${key % fields}`, `value_${Math.floor(key / fields)}`, i]);
}
const readKeys = [];
for (let i = 0; i < reads; ++i) {
  const key = (i * 40503 + 17) % (fields * values);
  readKeys.push([`field_${key % fields}`, `value_${Math.floor(key / fields)}`]);
}

const levelKey = (field, value, id) => {
  const head = Buffer.from(`${field}\x1f${value}\x1f`);
  const out = Buffer.allocUnsafe(head.length + 8);
  head.copy(out);
  out.writeBigUInt64BE(BigInt(id), head.length);
  return out;
};

async function round(root) {
  const times = {};
  // The engine.
  const dir = path.join(root, 'engine');
  const engine = NativeLsmEngine.openWithDir(dir);
  engine.setLogDurability('deferred');
  let t = process.hrtime.bigint();
  for (const [field, value, id] of postings) engine.insert(field, value, id);
  engine.syncDirtyLogs();
  times.engineWrite = Number(process.hrtime.bigint() - t) / n;
  t = process.hrtime.bigint();
  const table = path.join(dir, 'tables', 't1.sst');
  const sealed = await engine.flushAsync(table);
  engine.registerSstablePath(sealed.path);
  times.engineSeal = Number(process.hrtime.bigint() - t) / 1e6;
  t = process.hrtime.bigint();
  let engineBytes = 0;
  for (const [field, value] of readKeys)
    engineBytes += engine.readPostingListFromPaths(field, value, [table]).length;
  times.engineRead = Number(process.hrtime.bigint() - t) / reads;

  // LevelDB.
  const db = new ClassicLevel(path.join(root, 'level'), { keyEncoding: 'buffer', valueEncoding: 'buffer' });
  await db.open();
  const empty = Buffer.alloc(0);
  t = process.hrtime.bigint();
  for (let i = 0; i < n; i += 1000) {
    const ops = [];
    for (const [field, value, id] of postings.slice(i, i + 1000))
      ops.push({ type: 'put', key: levelKey(field, value, id), value: empty });
    await db.batch(ops);
  }
  await db.put(Buffer.from('\xff'), empty, { sync: true });
  times.levelWrite = Number(process.hrtime.bigint() - t) / n;
  t = process.hrtime.bigint();
  await db.compactRange(Buffer.alloc(0), Buffer.from([0xff, 0xff]));
  times.levelSeal = Number(process.hrtime.bigint() - t) / 1e6;
  t = process.hrtime.bigint();
  let levelInts = 0;
  for (const [field, value] of readKeys) {
    const head = Buffer.from(`${field}\x1f${value}\x1f`);
    const end = Buffer.from(`${field}\x1f${value}\x20`);
    const ints = (await db.keys({ gte: head, lt: end }).all())
      .map((k) => k.readBigUInt64BE(head.length));
    levelInts += ints.length;
  }
  times.levelRead = Number(process.hrtime.bigint() - t) / reads;
  await db.close();
  times.check = [engineBytes, levelInts];
  return times;
}

async function main() {
  const best = {};
  for (let r = 0; r < 3; ++r) {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-lsm-bench-'));
    try {
      const times = await round(root);
      for (const [k, v] of Object.entries(times))
        if (k !== 'check') best[k] = Math.min(best[k] ?? Infinity, v);
      if (r === 0) console.log(`n=${n} postings over ${fields * values} keys; ${reads} list reads ` +
        `(${times.check[1]} ints read from LevelDB)`);
    } finally {
      fs.rmSync(root, { recursive: true, force: true });
    }
  }
  const line = (what, unit, engine, level) =>
    console.log(`${what.padEnd(8)} engine ${engine.toFixed(1).padStart(9)} ${unit}   LevelDB ${level.toFixed(1).padStart(9)} ${unit}   engine/LevelDB ${(level / engine).toFixed(2)}x`);
  line('write', 'ns/posting', best.engineWrite, best.levelWrite);
  line('seal', 'ms', best.engineSeal, best.levelSeal);
  line('read', 'ns/list', best.engineRead, best.levelRead);
}

main();
