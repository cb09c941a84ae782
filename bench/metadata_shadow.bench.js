'use strict';
// A metadata index rebuilt through a shadow generation from 1000-entity
// canonical pages (applyCanonicalPageToShadow, then swapShadowGeneration)
// beside the plain path (addToIndex per entity), over the same generated
// entities, each path with its own in-memory engine and its own durable id
// mapper (deferred log durability) minting every int. Then
// detectCrossBucketPhantoms over the rebuilt index, after 100 entities were
// also posted under two more values of a single-valued field. The entities: an id, a type, a creation
// time, 7 more fields, a 2-element tag array and 5 words of free text.
// Entities per second; TAVRIN_BENCH_ENTITIES sets the count (default
// 1,000,000). Run with node --expose-gc so that each path starts with the
// other's memory released.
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

function release() {
  if (global.gc) global.gc();
}

function plain() {
  const index = freshIndex('plain');
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < n; i++) index.addToIndex(ids[i], texts[i]);
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  return { s, rss: process.memoryUsage.rss() };
}

function shadow() {
  const index = freshIndex('shadow');
  const engine = new NativeLsmEngine();
  const t0 = process.hrtime.bigint();
  index.beginShadowGeneration(engine);
  for (let first = 0; first < n; first += PAGE)
    index.applyCanonicalPageToShadow(ids.slice(first, first + PAGE), texts.slice(first, first + PAGE));
  const stats = JSON.parse(index.swapShadowGeneration());
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  return { index, engine, s, stats, rss: process.memoryUsage.rss() };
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
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  return { s, found: found.length };
}

const load = os.loadavg().map((x) => x.toFixed(2)).join(' ');
const a = plain();
release();
const b = shadow();
const c = phantoms(b.index, b.engine);
fs.rmSync(tmp, { recursive: true, force: true });
const rate = (s) => Math.round(n / s).toLocaleString('en-US');
console.log(`load average at start: ${load}; after: ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`);
console.log(`addToIndex, in memory: ${n} entities in ${a.s.toFixed(2)} s, ${rate(a.s)} entities/s (rss ${(a.rss / 2 ** 30).toFixed(2)} GiB)`);
console.log(`shadow rebuild from ${PAGE}-entity pages + swap: ${n} entities in ${b.s.toFixed(2)} s, ` +
  `${rate(b.s)} entities/s (${b.stats.memtableEntries} memtable entries, rss ${(b.rss / 2 ** 30).toFixed(2)} GiB)`);
console.log(`ratio shadow rebuild vs addToIndex ${(a.s / b.s).toFixed(2)}`);
console.log(`detectCrossBucketPhantoms over ${n} entities: ${c.s.toFixed(3)} s, ${c.found} phantom(s)`);
