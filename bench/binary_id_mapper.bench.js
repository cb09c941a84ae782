'use strict';
// NativeBinaryIdMapper (id space u32) beside two durable stores driven from
// Node doing the same two-way mapping: lmdb (one env, a uuid->int and an
// int->uuid database, both written in one transaction per mint) and
// better-sqlite3 (one table, INTEGER PRIMARY KEY id = the int->uuid b-tree,
// UNIQUE uuid = the uuid->int index). Every peer mints ints from 0 in order,
// does a lookup before each mint (get-or-assign), and takes 16-byte Buffers,
// except the batch lines, which take pages of UUID texts that the peers
// parse in JavaScript as the mapper parses them natively. Each peer is
// tuned as a single-process owner of its files, like the mapper: sqlite
// locking_mode=EXCLUSIVE and mmap_size 1 GiB; lmdb writemap in the store
// synced later (commits become memory writes), none where commits sync
// (faster there). Lines:
//  - mint one by one, durable at a later flush (included in the time):
//    mapper 'deferred' + flush(); lmdb noSync, one transactionSync per mint,
//    then a forced env sync; sqlite WAL synchronous=OFF, one autocommit per
//    mint, then synchronous=FULL and wal_checkpoint(TRUNCATE). Each mint is
//    process-crash safe on return, power-loss safe after the flush.
//  - mint one by one, durable on return (smaller n, each mint syncs):
//    mapper 'at-ack'; lmdb with synced commits (overlappingSync off), one
//    transactionSync per mint; sqlite WAL synchronous=FULL, one autocommit
//    per mint.
//  - batch mint in pages of 10k, each page durable when its call returns:
//    mapper mapperGetIntBatch in 'at-ack' (each log synced once per page);
//    lmdb one synced transactionSync per page; sqlite WAL synchronous=FULL,
//    one transaction per page; and sqlite's usual INSERT OR IGNORE (rowid
//    as the int) in 1000-row transactions.
//  - durable batches of 1000 new UUIDs into a store that already holds
//    each size of `batchSizes` (200k and 2M): mapper at-ack
//    mapperGetIntBatch, lmdb one synced transaction; median ms per batch
//    of 30.
//  - getInt of every known UUID and getUuid of every int, random order;
//    lmdb get, sqlite prepared select.
//  - reopen a flushed store of n mappings and answer one lookup (warm page
//    cache): openExisting (as minted, then after a forced maintain()), lmdb
//    env + both databases, sqlite open; peers also read their next int.
//  - open at every size of `openSizes` (200k and 1M): each store opened in
//    a fresh Node process (warm page cache) that answers one lookup and
//    reports the open's time and the resident memory it added, then looks
//    up every mapping both ways (getInt of each UUID, getUuid of each int)
//    and reports the resident memory added since before the open: the pages
//    a lazily mapped store (lmdb) touched to serve them, beside the mapper's
//    tables (both figures include the JavaScript heap the loop leaves);
//    median of 5 processes. Mapper as minted and after maintain(), lmdb over
//    the same mappings.
//  - the device beside the at-ack lines: a 4 KiB pwrite + fdatasync loop on
//    a file in the same directory. The at-ack lines and the device run in
//    alternating rounds (BENCH_AT_ACK_ROUNDS, 7) and report medians; their
//    ratios are the medians of the per-round ratios.
// ns per op (and ops/s), best of 3 rounds; reopen in µs per open. The run
// ends with one table: the mapper's throughput over each peer's (above 1:
// the mapper is faster; memory: the peer's over the mapper's). The engine's
// notes (log growth, maintenance owed, open checks) go to stderr.
// Usage: node bench/binary_id_mapper.bench.js [n=200000] [nAtAck=2000]
//        [openSizes=200000,1000000] [batchSizes=200000,2000000]
// BENCH_ONLY=lookups runs only the deferred mint (which fills the stores)
// and the lookups, then the ratio table; BENCH_ONLY=at-ack only the at-ack
// rounds, then the ratio table; BENCH_ONLY=states only the getInt states
// beside a Map; BENCH_ONLY=batches only the batches of 1000; BENCH_ONLY=disk
// only the disk figures. TAVRIN_MODULE=<path> loads another build of the
// module (to compare two commits in one session); default build/tavrin.node.
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { open: openLmdb } = require('lmdb');
const Sqlite = require('better-sqlite3');
const { NativeBinaryIdMapper } = require(path.resolve(process.env.TAVRIN_MODULE
  || path.join(__dirname, '..', 'build', 'tavrin.node')));

const childProcess = require('node:child_process');

// A child that opens one store and reports {us, rssMiB, servedMiB} on
// stdout: the open's time and resident memory, then the resident memory
// after every mapping of `idsPath` (16 bytes each, int = index) was looked
// up both ways.
const probing = process.argv[2] === '--open-probe';
function openProbe() {
  const [, , , kind, dir, probeHex, idsPath] = process.argv;
  const probe = Buffer.from(probeHex, 'hex');
  const ids = fs.readFileSync(idsPath);
  const collect = require('node:vm').runInNewContext('gc');
  collect();
  const rss0 = process.memoryUsage().rss;
  const t0 = process.hrtime.bigint();
  const store = kind === 'lmdb' ? new Lmdb(dir, 'commit') : Mapper.reopen(dir);
  const answer = store.getInt(probe);
  const us = Number(process.hrtime.bigint() - t0) / 1000;
  const rssMiB = (process.memoryUsage().rss - rss0) / 1048576;
  let wrong = 0;
  for (let i = 0; i < ids.length / 16; i++) {
    const uuid = ids.subarray(16 * i, 16 * i + 16);
    if (store.getInt(uuid) !== i || !uuid.equals(store.getUuid(i))) wrong++;
  }
  collect();
  const servedMiB = (process.memoryUsage().rss - rss0) / 1048576;
  process.stdout.write(JSON.stringify({ us, rssMiB, servedMiB, answer, wrong }));
}

const n = Number(process.argv[2] || 200000);
const nAtAck = Number(process.argv[3] || 2000);
const openSizes = (process.argv[4] || '200000,1000000').split(',').map(Number);
const batchSizes = (process.argv[5] || '200000,2000000').split(',').map(Number);
const pageSize = 10000;
const rounds = 3;
const lookupsOnly = process.env.BENCH_ONLY === 'lookups';
const atAckOnly = process.env.BENCH_ONLY === 'at-ack';
const only = process.env.BENCH_ONLY;
const lookupSizes = (process.env.BENCH_LOOKUP_SIZES || '200000,1000000').split(',').map(Number);
const loadText = () => `load average ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}, ${os.cpus().length} cores`;
const median = (list) => {
  const sorted = list.slice().sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const atAckRounds = Number(process.env.BENCH_AT_ACK_ROUNDS || 7);

// A collection that closes dropped mapper instances (no close() member).
if (!probing) require('node:v8').setFlagsFromString('--expose_gc');
const gc = require('node:vm').runInNewContext('gc');

const root = probing ? null : fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-mapper-bench-'));
let dirCount = 0;
const freshDir = () => {
  const dir = path.join(root, String(dirCount++));
  fs.mkdirSync(dir);
  return dir;
};

const texts = probing ? [] : Array.from({ length: n }, () => crypto.randomUUID());
const parseUuid = (text) => Buffer.from(text.replaceAll('-', ''), 'hex');
const buffers = texts.map(parseUuid);
const shuffled = (a) => {
  const out = a.slice();
  for (let i = out.length - 1; i > 0; i--) {
    const j = Math.floor(Math.random() * (i + 1));
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
};
const pages = (list) => {
  const out = [];
  for (let i = 0; i < list.length; i += pageSize) out.push(list.slice(i, i + pageSize));
  return out;
};

let sink = 0;
// label -> best ns per op, for the ratio table.
const results = new Map();
// 'mapper label|peer label' -> the median of per-round ratios, where rounds
// alternate and only figures of one round compare.
const roundRatios = new Map();

// Best of `times` rounds of `fn(state)`, where `setup()` (untimed) makes the
// state and `teardown(state)` (untimed) ends it. Prints ns/op over `count`.
async function time(label, count, { setup = () => null, fn, teardown = () => {}, times = rounds, unit = 'ns' }) {
  let best = Infinity;
  for (let round = 0; round < times; round++) {
    const state = await setup();
    const t0 = process.hrtime.bigint();
    await fn(state);
    best = Math.min(best, Number(process.hrtime.bigint() - t0));
    await teardown(state);
  }
  const perOp = best / count;
  results.set(label, perOp);
  const shown = unit === 'µs' ? `${(perOp / 1000).toFixed(0)} µs/open` : `${perOp.toFixed(0)} ns/op`;
  const rate = Math.round(1e9 / perOp).toLocaleString('en-US');
  console.log(`${label.padEnd(58)} ${shown.padStart(14)} ${rate.padStart(12)} ops/s`);
}

// ---- The mapper and its two peers, behind one shape.

class Mapper {
  static create(dir, durability) {
    const m = new Mapper(dir, 'create');
    m.m.setLogDurability(durability);
    return m;
  }
  constructor(dir, factory) {
    this.dir = dir;
    this.config = { uuidToIntPath: path.join(dir, 'u2i'), intToUuidPath: path.join(dir, 'i2u'), idSpace: 'u32' };
    this.m = NativeBinaryIdMapper[factory](this.config);
  }
  static reopen(dir) { return new Mapper(dir, 'openExisting'); }
  getOrAssign(uuid) { return this.m.getOrAssign(uuid); }
  mintPage(page) {
    const r = this.m.mapperGetIntBatch(page, true);
    this.m.flush();  // no I/O at-ack: the call synced its page
    return r.minted;
  }
  getInt(uuid) { return this.m.getInt(uuid); }
  getUuid(int) { return this.m.getUuid(int); }
  flush() { this.m.flush(); }
  close() { this.m = null; gc(); }
}

class Lmdb {
  // `sync`: 'later' (noSync, env sync at flush) or 'commit' (each commit synced).
  constructor(dir, sync) {
    this.dir = dir;
    this.root = openLmdb({
      path: path.join(dir, 'map.mdb'), maxDbs: 2, compression: false,
      noSync: sync === 'later', useWritemap: sync === 'later', overlappingSync: false,
    });
    this.u2i = this.root.openDB({ name: 'u2i', keyEncoding: 'binary' });
    this.i2u = this.root.openDB({ name: 'i2u', keyEncoding: 'uint32', encoding: 'binary' });
    let next = 0;
    for (const key of this.i2u.getKeys({ reverse: true, limit: 1 })) next = key + 1;
    this.next = next;
  }
  static create(dir, sync) { return new Lmdb(dir, sync); }
  static reopen(dir) { return new Lmdb(dir, 'commit'); }
  mintOne(uuid) {
    const id = this.next++;
    this.u2i.put(uuid, id);
    this.i2u.put(id, uuid);
    return id;
  }
  getOrAssign(uuid) {
    const known = this.u2i.get(uuid);
    if (known !== undefined) return known;
    return this.root.transactionSync(() => this.mintOne(uuid));
  }
  mintPage(page) {
    let minted = 0;
    this.root.transactionSync(() => {
      for (const text of page) {
        const uuid = parseUuid(text);
        if (this.u2i.get(uuid) === undefined) { this.mintOne(uuid); minted++; }
      }
    });
    return minted;
  }
  getInt(uuid) { return this.u2i.get(uuid) ?? null; }
  getUuid(int) { return this.i2u.get(int) ?? null; }
  flush() { return new Promise((resolve, reject) => this.root.sync((e) => (e ? reject(e) : resolve()))); }
  close() { return this.root.close(); }
}

class Sqlite3 {
  // `sync`: 'later' (synchronous=OFF until flush) or 'commit' (FULL).
  constructor(dir, sync) {
    this.dir = dir;
    this.db = new Sqlite(path.join(dir, 'map.db'));
    this.db.pragma('locking_mode = EXCLUSIVE');
    this.db.pragma('journal_mode = WAL');
    this.db.pragma('mmap_size = 1073741824');
    this.db.pragma(`synchronous = ${sync === 'later' ? 'OFF' : 'FULL'}`);
    this.db.exec('CREATE TABLE IF NOT EXISTS map (id INTEGER PRIMARY KEY, uuid BLOB NOT NULL UNIQUE)');
    this.byUuid = this.db.prepare('SELECT id FROM map WHERE uuid = ?').pluck();
    this.byId = this.db.prepare('SELECT uuid FROM map WHERE id = ?').pluck();
    this.insert = this.db.prepare('INSERT INTO map (id, uuid) VALUES (?, ?)');
    this.next = (this.db.prepare('SELECT max(id) FROM map').pluck().get() ?? -1) + 1;
    // The usual sqlite get-or-assign: INSERT OR IGNORE with the rowid as the
    // int (ints from 1 here), then a select where the row already existed.
    this.insertOrIgnore = this.db.prepare('INSERT OR IGNORE INTO map (uuid) VALUES (?)');
    this.thousand = this.db.transaction((texts) => {
      let minted = 0;
      for (const text of texts) {
        const uuid = parseUuid(text);
        if (this.insertOrIgnore.run(uuid).changes === 1) minted++;
        else this.byUuid.get(uuid);
      }
      return minted;
    });
    this.page = this.db.transaction((page) => {
      let minted = 0;
      for (const text of page) {
        const uuid = parseUuid(text);
        if (this.byUuid.get(uuid) === undefined) { this.insert.run(this.next++, uuid); minted++; }
      }
      return minted;
    });
  }
  static create(dir, sync) { return new Sqlite3(dir, sync); }
  static reopen(dir) { return new Sqlite3(dir, 'commit'); }
  getOrAssign(uuid) {
    const known = this.byUuid.get(uuid);
    if (known !== undefined) return known;
    const id = this.next++;
    this.insert.run(id, uuid);
    return id;
  }
  mintPage(page) { return this.page(page); }
  mintPageOrIgnore(page) {
    let minted = 0;
    for (let i = 0; i < page.length; i += 1000) minted += this.thousand(page.slice(i, i + 1000));
    return minted;
  }
  getInt(uuid) { return this.byUuid.get(uuid) ?? null; }
  getUuid(int) { return this.byId.get(int) ?? null; }
  flush() {
    this.db.pragma('synchronous = FULL');
    this.db.pragma('wal_checkpoint(TRUNCATE)');
  }
  close() { this.db.close(); }
}

// [label, class, durability argument for 'later', for 'commit']
const peers = [
  ['NativeBinaryIdMapper', Mapper, 'deferred', 'at-ack'],
  ['lmdb', Lmdb, 'later', 'commit'],
  ['better-sqlite3', Sqlite3, 'later', 'commit'],
];

const removeStore = async (store) => {
  await store.close();
  fs.rmSync(store.dir, { recursive: true, force: true });
};

async function main() {
  if (only === 'disk') {
    await openSection();
    ratioTable();
    fs.rmSync(root, { recursive: true, force: true });
    return;
  }
  if (only === 'batches') {
    await batchSection();
    fs.rmSync(root, { recursive: true, force: true });
    return;
  }
  if (only === 'states') {
    await lookupStatesSection();
    fs.rmSync(root, { recursive: true, force: true });
    return;
  }
  if (atAckOnly) {
    await atAckSection();
    ratioTable();
    fs.rmSync(root, { recursive: true, force: true });
    return;
  }
  // Kept from the deferred section for lookups and reopening.
  const kept = new Map();

  console.log(`-- mint one by one, durable at a final flush (n=${n})`);
  for (const [label, Class, later] of peers) {
    let last = null;
    await time(`${label} getOrAssign x n + flush`, n, {
      setup: () => Class.create(freshDir(), later),
      fn: async (s) => {
        for (const u of buffers) sink += s.getOrAssign(u);
        await s.flush();
      },
      teardown: async (s) => {
        if (last) await removeStore(last);
        last = s;
      },
    });
    kept.set(label, last);
  }

  if (!lookupsOnly) await writeSections();
  await lookupSection(kept);
  if (lookupsOnly) {
    ratioTable();
    fs.rmSync(root, { recursive: true, force: true });
    return;
  }
  await reopenSection(kept);
  await openSection();
  await batchSection();
  ratioTable();

  fs.rmSync(root, { recursive: true, force: true });
  if (sink === 0.5) console.log('');
}

// At-ack mints beside the peers' synced commits and the device: a round
// runs each of them once (nAtAck mints each, a fresh store each time), in
// an order that turns every round so that none always runs first; `atAckRounds`
// rounds, then the median per line (ns/op and ops/s), with the load average
// before and after. The disk is shared, so only figures of one round
// compare: the ratio table takes the median of the per-round ratios.
async function atAckSection() {
  console.log(`-- mint one by one, durable on return (n=${nAtAck}, ${atAckRounds} alternating rounds, medians)`);
  const load = () => `load average ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}, ${os.cpus().length} cores`;
  console.log(load());
  const few = buffers.slice(0, nAtAck);
  const lines = peers.map(([label, Class, , commit]) => [`${label} getOrAssign`, () => {
    const s = Class.create(freshDir(), commit);
    const t0 = process.hrtime.bigint();
    for (const u of few) sink += s.getOrAssign(u);
    const ns = Number(process.hrtime.bigint() - t0);
    return removeStore(s).then(() => ns);
  }]);
  lines.push(['device: 4 KiB pwrite + fdatasync', () => {
    const dir = freshDir();
    const fd = fs.openSync(path.join(dir, 'device'), 'w+');
    const page = Buffer.alloc(4096, 7);
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < nAtAck; i++) {
      fs.writeSync(fd, page, 0, 4096, (i % 256) * 4096);
      fs.fdatasyncSync(fd);
    }
    const ns = Number(process.hrtime.bigint() - t0);
    fs.closeSync(fd);
    fs.rmSync(dir, { recursive: true, force: true });
    return ns;
  }]);
  const taken = lines.map(() => []);
  for (let round = 0; round < atAckRounds; round++) {
    const figures = [];
    for (let k = 0; k < lines.length; k++) {
      const i = (round + k) % lines.length;
      taken[i].push(await lines[i][1]());
    }
    for (let i = 0; i < lines.length; i++) figures.push(Math.round(1e9 * nAtAck / taken[i][round]));
    console.log(`round ${String(round + 1).padStart(2)}: ${lines.map(([label], i) => `${label.split(' ')[0]} ${figures[i]}/s`).join(', ')}`);
  }
  for (let i = 0; i < lines.length; i++) {
    const perOp = median(taken[i]) / nAtAck;
    results.set(lines[i][0], perOp);
    const rate = Math.round(1e9 / perOp).toLocaleString('en-US');
    console.log(`${(lines[i][0] + ' (median)').padEnd(58)} ${`${perOp.toFixed(0)} ns/op`.padStart(14)} ${rate.padStart(12)} ops/s`);
  }
  // The device's rate moves between rounds, so only figures of one round
  // compare: the ratio table takes the median of the per-round ratios.
  for (let i = 1; i < lines.length; i++) {
    const perRound = taken[i].map((peer, r) => peer / taken[0][r]);
    roundRatios.set(`${lines[0][0]}|${lines[i][0]}`, median(perRound));
    console.log(`${`ratio per round, mapper / ${lines[i][0].split(' ')[0]}`.padEnd(58)} ${perRound.map((r) => r.toFixed(2)).join(' ')}`);
  }
  console.log(load());
}

// At-ack mints, the device beside them, and batch mints.
async function writeSections() {
  await atAckSection();

  console.log(`-- batch mint, pages of ${pageSize} UUID texts, each page durable (n=${n})`);
  const textPages = pages(texts);
  for (const [label, Class, later, commit] of peers) {
    const name = Class === Mapper ? 'mapperGetIntBatch at-ack' : 'transaction';
    await time(`${label} ${name} per page`, n, {
      setup: () => Class.create(freshDir(), commit),
      fn: (s) => { for (const page of textPages) sink += s.mintPage(page); },
      teardown: removeStore,
    });
  }
  await time('better-sqlite3 INSERT OR IGNORE, 1000-row transactions', n, {
    setup: () => Sqlite3.create(freshDir(), 'commit'),
    fn: (s) => { for (const page of textPages) sink += s.mintPageOrIgnore(page); },
    teardown: removeStore,
  });

}

async function lookupSection(kept) {
  console.log(`-- lookups of known mappings, random order (n=${n})`);
  console.log(`load average ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}, ${os.cpus().length} cores`);
  const randomUuids = shuffled(buffers);
  const randomInts = shuffled(Array.from({ length: n }, (_, i) => i));
  for (const [label] of peers) {
    const s = kept.get(label);
    await time(`${label} getInt`, n, { fn: () => { for (const u of randomUuids) sink += s.getInt(u); } });
  }
  for (const [label] of peers) {
    const s = kept.get(label);
    await time(`${label} getUuid`, n, { fn: () => { for (const i of randomInts) sink += s.getUuid(i)[0]; } });
  }

}

async function reopenSection(kept) {
  console.log(`-- reopen a store of ${n} mappings + one getInt`);
  const probe = buffers[n >> 1];
  const reopen = async (label, Class, dir) => {
    await time(label, 1, {
      fn: (s) => {
        const store = Class.reopen(dir);
        sink += store.getInt(probe);
        s.store = store;
      },
      setup: () => ({}),
      teardown: (s) => s.store.close(),
      unit: 'µs',
    });
  };
  for (const [label, Class] of peers) {
    const store = kept.get(label);
    await store.close();
    await reopen(`${label} open${Class === Mapper ? 'Existing' : ''}`, Class, store.dir);
  }
  // The mapper once more, after its delta logs were folded into the bases.
  const dir = kept.get('NativeBinaryIdMapper').dir;
  const compacted = Mapper.reopen(dir);
  await compacted.m.maintain(60000, true);
  compacted.close();
  await reopen('NativeBinaryIdMapper openExisting, after maintain', Mapper, dir);
}

// getInt of every mapping in random order, in each state of the mapper (as
// minted: the delta tables; after maintain(): the mapped bases) beside a
// JavaScript Map keyed by the 16-byte Buffer as a latin1 string (the
// conversion is in the loop, as a host holding Buffers pays it). Rounds
// interleave the lines, turning their order; medians of wall and CPU time
// per lookup, and the median of the per-round ratios Map / mapper.
async function lookupStatesSection() {
  const statesRounds = Number(process.env.BENCH_STATES_ROUNDS || 7);
  for (const size of lookupSizes) {
    console.log(`-- getInt by state beside a Map (n=${size}, ${statesRounds} interleaved rounds, medians of wall and CPU time)`);
    const ids = Array.from({ length: size }, () => crypto.randomBytes(16));
    const map = new Map();
    ids.forEach((u, i) => map.set(u.toString('latin1'), i));
    const fill = () => {
      const m = Mapper.create(freshDir(), 'deferred');
      for (const u of ids) m.getOrAssign(u);
      m.flush();
      return m;
    };
    const minted = fill();
    const maintained = fill();
    await maintained.m.maintain(60000, true);
    const order = shuffled(ids);
    const lines = [
      ['Map.get(latin1)', () => { for (const u of order) sink += map.get(u.toString('latin1')); }],
      ['mapper getInt, as minted', () => { for (const u of order) sink += minted.getInt(u); }],
      ['mapper getInt, after maintain', () => { for (const u of order) sink += maintained.getInt(u); }],
    ];
    console.log(loadText());
    const wall = lines.map(() => []);
    const cpu = lines.map(() => []);
    for (let round = 0; round < statesRounds; round++) {
      for (let k = 0; k < lines.length; k++) {
        const i = (round + k) % lines.length;
        const c0 = process.cpuUsage();
        const t0 = process.hrtime.bigint();
        lines[i][1]();
        wall[i].push(Number(process.hrtime.bigint() - t0) / size);
        const c = process.cpuUsage(c0);
        cpu[i].push((c.user + c.system) * 1000 / size);
      }
    }
    for (let i = 0; i < lines.length; i++) {
      const w = wall[i];
      console.log(`${`${lines[i][0]} ${size}`.padEnd(58)} ${`${median(w).toFixed(0)} ns wall`.padStart(14)} (${Math.min(...w).toFixed(0)}-${Math.max(...w).toFixed(0)}) ${`${median(cpu[i]).toFixed(0)} ns CPU`.padStart(12)}`);
    }
    for (let i = 1; i < lines.length; i++) {
      const perRound = (series) => series[i].map((v, r) => series[0][r] / v);
      const rw = perRound(wall);
      const rc = perRound(cpu);
      const label = `ratio ${lines[i][0].replace('mapper getInt, ', '')} ${size} / Map`;
      results.set(`${label} wall`, median(rw));
      console.log(`${label.padEnd(58)} wall ${median(rw).toFixed(2)} (${Math.min(...rw).toFixed(2)}-${Math.max(...rw).toFixed(2)}), CPU ${median(rc).toFixed(2)} (${Math.min(...rc).toFixed(2)}-${Math.max(...rc).toFixed(2)})`);
    }
    console.log(loadText());
    await removeStore(minted);
    await removeStore(maintained);
  }
}

// Medians of 5 fresh processes opening `dir`: {us, rssMiB, servedMiB}.
function probeOpen(kind, dir, probe, idsPath) {
  const runs = [];
  for (let round = 0; round < 5; round++) {
    const out = childProcess.execFileSync(process.execPath,
      ['--expose-gc', __filename, '--open-probe', kind, dir, probe.toString('hex'), idsPath],
      { stdio: ['ignore', 'pipe', 'ignore'] });
    const r = JSON.parse(out.toString());
    if (r.answer === null || r.answer === undefined || r.wrong !== 0) throw new Error(`${kind} open lost a mapping`);
    runs.push(r);
  }
  const median = (key) => runs.map((r) => r[key]).sort((a, b) => a - b)[runs.length >> 1];
  return { us: median('us'), rssMiB: median('rssMiB'), servedMiB: median('servedMiB') };
}

// Bytes on disk under `dir` (files whose name `keep` accepts): allocated
// blocks and apparent length.
function diskUse(dir, keep = () => true) {
  let allocated = 0;
  let apparent = 0;
  for (const entry of fs.readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (!entry.isFile() || !keep(entry.name)) continue;
    const st = fs.statSync(path.join(entry.parentPath ?? entry.path, entry.name));
    allocated += st.blocks * 512;
    apparent += st.size;
  }
  return { allocated, apparent };
}

async function openSection() {
  console.log('-- open in a fresh process + one getInt (median of 5; resident memory the open added, then after every mapping was looked up both ways)');
  console.log(`load average ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}, ${os.cpus().length} cores`);
  for (const size of openSizes) {
    const ids = Array.from({ length: size }, () => crypto.randomBytes(16));
    const probe = ids[size >> 1];
    const idsPath = path.join(freshDir(), 'ids');
    fs.writeFileSync(idsPath, Buffer.concat(ids));
    const mapperDir = freshDir();
    {
      const m = Mapper.create(mapperDir, 'deferred');
      for (const u of ids) m.getOrAssign(u);
      m.flush();
      m.close();
    }
    const lmdbDir = freshDir();
    {
      const l = Lmdb.create(lmdbDir, 'later');
      for (let i = 0; i < size; i += 10000) {
        l.root.transactionSync(() => { for (const u of ids.slice(i, i + 10000)) l.mintOne(u); });
      }
      await l.flush();
      await l.close();
    }
    const row = (label, r) => {
      results.set(label, r.us * 1000);
      results.set(`${label} memory`, r.rssMiB);
      results.set(`${label} memory served`, r.servedMiB);
      console.log(`${label.padEnd(58)} ${`${(r.us / 1000).toFixed(1)} ms`.padStart(14)} ${`+${r.rssMiB.toFixed(0)} MiB`.padStart(12)} ${`+${r.servedMiB.toFixed(0)} MiB served`.padStart(18)}`);
    };
    row(`NativeBinaryIdMapper openExisting ${size}, as minted`, probeOpen('mapper', mapperDir, probe, idsPath));
    {
      const m = Mapper.reopen(mapperDir);
      await m.m.maintain(60000, true);
      m.close();
      // The store's lock goes with the instance, whose finaliser may run a
      // tick after the collection: the probe's process must find it free.
      await new Promise((resolve) => setImmediate(resolve));
      gc();
      await new Promise((resolve) => setImmediate(resolve));
    }
    row(`NativeBinaryIdMapper openExisting ${size}, after maintain`, probeOpen('mapper', mapperDir, probe, idsPath));
    row(`lmdb open ${size}`, probeOpen('lmdb', lmdbDir, probe, idsPath));
    const mapperDisk = diskUse(mapperDir);
    const lmdbDisk = diskUse(lmdbDir);
    const archives = diskUse(mapperDir, (name) => name.endsWith('.archive'));
    const mib = (b) => `${(b / 1048576).toFixed(0)} MiB`;
    console.log(`${`disk after maintain ${size}: mapper allocated`.padEnd(58)} ${mib(mapperDisk.allocated).padStart(8)} (${mib(mapperDisk.apparent)} apparent; ${mib(archives.allocated)} of it the archived delta logs)`);
    console.log(`${`disk ${size}: lmdb two-way allocated`.padEnd(58)} ${mib(lmdbDisk.allocated).padStart(8)} (${mib(lmdbDisk.apparent)} apparent)`);
    results.set(`${size} disk mapper`, mapperDisk.allocated);
    results.set(`${size} disk lmdb`, lmdbDisk.allocated);
    fs.rmSync(path.dirname(idsPath), { recursive: true, force: true });
    fs.rmSync(mapperDir, { recursive: true, force: true });
    fs.rmSync(lmdbDir, { recursive: true, force: true });
  }
}

// Durable batches of 1000 new UUIDs into stores of each size: median ms.
// The mapper as minted (its mappings in the delta tables) through both
// durable paths, deferred getOrAssign + flush and mapperGetIntBatch at-ack;
// then the same after maintain(); lmdb with one synced transaction per
// batch. The stores of every size stay open and take their batches in
// turns (sizes and paths alternating their order round by round), so that
// a change of the machine's load falls on every size alike; the size
// ratios are the medians of the per-round ratios, with their ranges.
async function batchSection() {
  const batches = Number(process.env.BENCH_BATCH_ROUNDS || 30);
  console.log(`-- durable batches of 1000 new UUIDs into a store of each size (median of ${batches}, sizes in turns)`);
  console.log(loadText());
  const page = () => Array.from({ length: 1000 }, () => crypto.randomUUID());
  // Wall time (the syncs included) and CPU time (the engine's work alone,
  // steadier on a shared disk) per batch.
  const row = (label, { wall, cpu }) => {
    console.log(`${label.padEnd(72)} ${`${median(wall).toFixed(2)} ms`.padStart(10)} (${Math.min(...wall).toFixed(2)}-${Math.max(...wall).toFixed(2)}), CPU ${median(cpu).toFixed(2)} ms`);
    results.set(label, median(wall) * 1e6 / 1000);
    results.set(`${label} CPU`, median(cpu) * 1e6 / 1000);
  };
  const deferredBatch = (m, texts) => {
    m.m.setLogDurability('deferred');
    for (const text of texts) sink += m.getOrAssign(parseUuid(text));
    m.flush();
  };
  const atAckBatch = (m, texts) => {
    m.m.setLogDurability('at-ack');
    sink += m.mintPage(texts);
  };
  const lmdbBatch = (l, texts) => { sink += l.mintPage(texts); };
  const timed = (mint, store, out) => {
    const texts = page();
    const c0 = process.cpuUsage();
    const t0 = process.hrtime.bigint();
    mint(store, texts);
    out.wall.push(Number(process.hrtime.bigint() - t0) / 1e6);
    const c = process.cpuUsage(c0);
    out.cpu.push((c.user + c.system) / 1000);
  };
  // `lines`: [label, size, mint, store] per line; each round runs every
  // line once, the sizes' order and the paths' order turning each round.
  const rounds = (lines) => {
    const out = lines.map(() => ({ wall: [], cpu: [] }));
    for (let b = 0; b < batches; b++) {
      const order = lines.map((_, i) => i);
      if (b % 2) order.reverse();
      for (const i of order) timed(lines[i][2], lines[i][3], out[i]);
    }
    lines.forEach(([label], i) => row(label, out[i]));
    return out;
  };
  // Size ratios (largest over smallest size) of per-round figures.
  const sizeRatio = (label, small, large) => {
    const per = (key) => large[key].map((v, r) => v / small[key][r]);
    const show = (list) => `${median(list).toFixed(2)} (${Math.min(...list).toFixed(2)}-${Math.max(...list).toFixed(2)})`;
    console.log(`${label.padEnd(72)} wall ${show(per('wall'))}, CPU ${show(per('cpu'))}`);
  };

  const mappers = batchSizes.map((size) => {
    const m = Mapper.create(freshDir(), 'deferred');
    for (let i = 0; i < size; i += pageSize)
      m.m.mapperGetIntBatch(Array.from({ length: Math.min(pageSize, size - i) }, () => crypto.randomUUID()), true);
    m.flush();
    return m;
  });
  const small = batchSizes[0];
  const large = batchSizes[batchSizes.length - 1];
  const paths = [['deferred + flush', deferredBatch], ['at-ack batch', atAckBatch]];
  for (const state of ['as minted', 'after maintain']) {
    if (state === 'after maintain') for (const m of mappers) await m.m.maintain(60000, true);
    const lines = [];
    batchSizes.forEach((size, k) => {
      for (const [path, mint] of paths) lines.push([`NativeBinaryIdMapper batch of 1000 at ${size}, ${state}, ${path}`, size, mint, mappers[k]]);
    });
    const out = rounds(lines);
    if (batchSizes.length > 1) {
      // Lines are size by size, each with every path in order.
      const last = (batchSizes.length - 1) * paths.length;
      paths.forEach(([path], p) => sizeRatio(`batch time at ${large} over ${small}, ${state}, ${path}`, out[p], out[last + p]));
    }
    console.log(loadText());
  }
  for (const m of mappers) {
    m.close();
    fs.rmSync(m.dir, { recursive: true, force: true });
  }

  const lmdbs = [];
  for (const size of batchSizes) {
    const dir = freshDir();
    const l = Lmdb.create(dir, 'later');
    for (let i = 0; i < size; i += pageSize) {
      l.root.transactionSync(() => {
        for (let k = i; k < Math.min(size, i + pageSize); k++) l.mintOne(crypto.randomBytes(16));
      });
    }
    await l.flush();
    await l.close();
    lmdbs.push(Lmdb.reopen(dir));
  }
  const lmdbLines = batchSizes.map((size, k) => [`lmdb batch of 1000 at ${size}`, size, lmdbBatch, lmdbs[k]]);
  const lmdbOut = rounds(lmdbLines);
  if (batchSizes.length > 1) sizeRatio(`batch time at ${large} over ${small}, lmdb`, lmdbOut[0], lmdbOut[lmdbOut.length - 1]);
  for (const l of lmdbs) await removeStore(l);
  await new Promise((resolve) => setImmediate(resolve));
  gc();
  console.log(loadText());
}

// One line per measure: the mapper's rate over each peer's.
function ratioTable() {
  const mapper = 'NativeBinaryIdMapper';
  const lines = [
    ['mint one by one, flush at end', `${mapper} getOrAssign x n + flush`, 'lmdb getOrAssign x n + flush', 'better-sqlite3 getOrAssign x n + flush'],
    ['mint at-ack (durable on return)', `${mapper} getOrAssign`, 'lmdb getOrAssign', 'better-sqlite3 getOrAssign', 'device: 4 KiB pwrite + fdatasync'],
    ['batch pages, each durable', `${mapper} mapperGetIntBatch at-ack per page`, 'lmdb transaction per page', 'better-sqlite3 transaction per page'],
    ['getInt', `${mapper} getInt`, 'lmdb getInt', 'better-sqlite3 getInt'],
    ['getUuid', `${mapper} getUuid`, 'lmdb getUuid', 'better-sqlite3 getUuid'],
  ];
  for (const size of openSizes) {
    lines.push([`open ${size}, as minted`, `${mapper} openExisting ${size}, as minted`, `lmdb open ${size}`]);
    lines.push([`open ${size}, after maintain`, `${mapper} openExisting ${size}, after maintain`, `lmdb open ${size}`]);
    lines.push([`memory after open ${size}`, `${mapper} openExisting ${size}, as minted memory`, `lmdb open ${size} memory`]);
    lines.push([`memory serving ${size} both ways`, `${mapper} openExisting ${size}, as minted memory served`, `lmdb open ${size} memory served`]);
    lines.push([`disk after maintain ${size} (lmdb / mapper)`, `${size} disk mapper`, `${size} disk lmdb`]);
  }
  for (const size of batchSizes) {
    for (const state of ['as minted', 'after maintain']) {
      for (const path of ['deferred + flush', 'at-ack batch'])
        lines.push([`batch 1000 at ${size}, ${state}, ${path}`, `${mapper} batch of 1000 at ${size}, ${state}, ${path}`, `lmdb batch of 1000 at ${size}`]);
    }
  }
  const shown = (r) => (r >= 0.1 ? r.toFixed(2) : r.toPrecision(2));
  const ratio = (a, b) => {
    if (roundRatios.has(`${a}|${b}`)) return shown(roundRatios.get(`${a}|${b}`));
    return results.has(a) && results.has(b) ? shown(results.get(b) / results.get(a)) : '-';
  };
  console.log('-- ratios: the mapper\'s rate over the peer\'s (above 1: the mapper is ahead)');
  console.log(`${'measure'.padEnd(54)} ${'/ lmdb'.padStart(8)} ${'/ sqlite'.padStart(9)} ${'/ device'.padStart(9)}`);
  for (const [name, m, l, q, d] of lines) {
    console.log(`ratio ${name.padEnd(48)} ${ratio(m, l).padStart(8)} ${(q ? ratio(m, q) : '-').padStart(9)} ${(d ? ratio(m, d) : '-').padStart(9)}`);
  }
}

if (probing) {
  openProbe();
} else {
  main().catch((e) => {
    fs.rmSync(root, { recursive: true, force: true });
    throw e;
  });
}
