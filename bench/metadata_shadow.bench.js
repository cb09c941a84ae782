'use strict';
// A metadata index rebuilt through a shadow generation from 1000-entity
// canonical pages (applyCanonicalPageToShadow, then swapShadowGeneration)
// beside the plain path (addToIndex per entity), over the same generated
// entities, each path with an engine and a durable id mapper (deferred log
// durability) of its own minting every int: first over durable engines
// (openWithDir; TAVRIN_BENCH_DURABLE_ENTITIES entities, default 20,000),
// then over in-memory engines. Then detectCrossBucketPhantoms over the
// in-memory rebuilt index, after 100 entities were also posted under two
// more values of a single-valued field. The entities: an id, a type, a
// creation time, 7 more fields, a 2-element tag array and 5 words of free
// text. Entities per second; TAVRIN_BENCH_ENTITIES sets the in-memory count
// (default 1,000,000). The in-memory paths run each in a child process of
// its own, one after the other, so that each starts on an empty heap and
// its resident set is its own (an index let go in this process is freed
// only when its finalizer runs, after the synchronous run ends).
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { NativeMetadataIndex, NativeBinaryIdMapper, NativeLsmEngine } = require('../build/tavrin.node');

const n = Number(process.env.TAVRIN_BENCH_ENTITIES || 1_000_000);
const PAGE = 1000;
const WORDS = ('alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november ' +
  'oscar papa quebec romeo sierra tango uniform victor whiskey xray yankee zulu').split(' ');

let seed = 42;
function rand(m) {
  seed = (seed * 1103515245 + 12345) >>> 0;
  return seed % m;
}
function uuidText(i) {
  const h = i.toString(16).padStart(12, '0');
  return `${((i * 2654435761) >>> 0).toString(16).padStart(8, '0')}-0000-4000-8000-${h}`;
}
const ids = [];
const texts = [];
for (let i = 0; i < n; i++) {
  ids.push(uuidText(i));
  texts.push(JSON.stringify({
    id: ids[i], noun: 'person', createdAt: 1700000000000 + i * 1000, name: `user ${i}`,
    city: `city${rand(500)}`, age: rand(90), score: rand(10000) / 100, active: rand(2) === 1,
    country: `c${rand(50)}`, status: `s${rand(5)}`,
    bio: Array.from({ length: 5 }, () => WORDS[rand(WORDS.length)]).join(' '),
    tags: [`t${rand(100)}`, `t${rand(100) + 100}`],
  }));
}
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-shadow-bench-'));

function freshIndex(name) {
  const index = new NativeMetadataIndex();
  const mapper = NativeBinaryIdMapper.create({
    uuidToIntPath: path.join(tmp, `${name}-u2i`), intToUuidPath: path.join(tmp, `${name}-i2u`), idSpace: 'u32',
    intToUuidSize: BigInt(4096 + 24 * (n + 1024)),
  });
  mapper.setLogDurability('deferred');
  index.setIdMapper(mapper);
  return index;
}

const seconds = (t0) => Number(process.hrtime.bigint() - t0) / 1e9;

// addToIndex per entity, into `engine` (the index's own in-memory engine
// when none).
function plain(count, name, engine) {
  const index = freshIndex(name);
  if (engine) index.setLsmEngine(engine);
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < count; i++) index.addToIndex(ids[i], texts[i]);
  return { s: seconds(t0), rss: process.memoryUsage.rss() };
}

// A shadow generation over `engine`, filled from pages, then swapped in.
function shadow(count, name, engine) {
  const index = freshIndex(name);
  const t0 = process.hrtime.bigint();
  index.beginShadowGeneration(engine);
  for (let first = 0; first < count; first += PAGE) {
    const last = Math.min(count, first + PAGE);
    index.applyCanonicalPageToShadow(ids.slice(first, last), texts.slice(first, last));
  }
  const stats = JSON.parse(index.swapShadowGeneration());
  return { index, engine, s: seconds(t0), stats, rss: process.memoryUsage.rss() };
}

function phantoms(index, engine) {
  // 100 entities also posted under the cities 0 and 1 (entity i has int i).
  for (let k = 0; k < 100; k++) {
    const i = Math.floor((k * n) / 100);
    engine.insert('city', '\x0Bscity0', i);
    engine.insert('city', '\x0Bscity1', i);
  }
  const t0 = process.hrtime.bigint();
  const found = JSON.parse(index.detectCrossBucketPhantoms(0));
  return { s: seconds(t0), found: found.length };
}

const loadText = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');
const rate = (count, s) => Math.round(count / s).toLocaleString('en-US');
const gib = (bytes) => (bytes / 2 ** 30).toFixed(2);

// A child: one in-memory path, its figures as one JSON line.
const child = process.argv[2];
if (child === 'plain') {
  console.log(JSON.stringify(plain(n, 'plain')));
} else if (child === 'shadow') {
  const b = shadow(n, 'shadow', new NativeLsmEngine());
  const c = phantoms(b.index, b.engine);
  console.log(JSON.stringify({ s: b.s, stats: b.stats, rss: b.rss, phantoms: c }));
}
if (child) {
  fs.rmSync(tmp, { recursive: true, force: true });
  process.exit(0);
}

function inChild(which) {
  const run = spawnSync(process.execPath, [__filename, which], { encoding: 'utf8', maxBuffer: 1 << 26 });
  if (run.status !== 0) throw new Error(`${which} child failed (${run.status}): ${run.stderr}`);
  return JSON.parse(run.stdout.trim().split('\n').pop());
}

console.log(`load average at start: ${loadText()}`);

// Durable engines: addToIndex syncs each batch's shard logs (at-ack); the
// shadow build leaves them in bulk load until the swap's barrier.
const durable = Math.min(n, Number(process.env.TAVRIN_BENCH_DURABLE_ENTITIES || 20_000));
const d1 = plain(durable, 'durable-plain', NativeLsmEngine.openWithDir(path.join(tmp, 'plain-lsm')));
const d2 = shadow(durable, 'durable-shadow', NativeLsmEngine.openWithDir(path.join(tmp, 'shadow-lsm')));
console.log(`durable engine, addToIndex (logs at-ack): ${durable} entities in ${d1.s.toFixed(2)} s, ${rate(durable, d1.s)} entities/s`);
console.log(`durable engine, shadow rebuild from ${PAGE}-entity pages + swap (bulk load, one barrier): ${durable} entities in ` +
  `${d2.s.toFixed(2)} s, ${rate(durable, d2.s)} entities/s`);
console.log(`ratio durable shadow rebuild vs addToIndex ${(d1.s / d2.s).toFixed(2)}`);
fs.rmSync(tmp, { recursive: true, force: true });

// In memory: the same paths without log I/O, each in its own process.
const a = inChild('plain');
const b = inChild('shadow');
console.log(`in memory, addToIndex: ${n} entities in ${a.s.toFixed(2)} s, ${rate(n, a.s)} entities/s (rss ${gib(a.rss)} GiB)`);
console.log(`in memory, shadow rebuild from ${PAGE}-entity pages + swap: ${n} entities in ${b.s.toFixed(2)} s, ` +
  `${rate(n, b.s)} entities/s (${b.stats.memtableEntries} memtable entries, rss ${gib(b.rss)} GiB)`);
console.log(`ratio in-memory shadow rebuild vs addToIndex ${(a.s / b.s).toFixed(2)}`);
console.log(`detectCrossBucketPhantoms over ${n} entities: ${b.phantoms.s.toFixed(3)} s, ${b.phantoms.found} phantom(s)`);
console.log(`load average at end: ${loadText()}`);
