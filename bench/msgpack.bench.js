'use strict';
// msgpackEncode / msgpackDecode and their batch forms beside msgpackr and
// @msgpack/msgpack, on 1,000 entity records (~360 bytes: 20 fields of
// strings, numbers, booleans and a small array) and on 1,000 records
// holding a 384-float vector. Per-document times, best of 7 rounds with the
// range. Checks that @msgpack/msgpack with sorted keys writes the same
// bytes as the engine on these documents.
//   node bench/msgpack.bench.js
const os = require('node:os');
const m = require('../build/tavrin.node');
const msgpackr = require('msgpackr');
const msgpack = require('@msgpack/msgpack');

const { time: timeRounds, fmt: fmtMs } = require('./timing');

// Per-document microseconds.
const time = (fn, docs) => timeRounds(fn, { rounds: 7, per: docs });
const fmt = (t) => fmtMs(t, 'us', 1000);

let seed = 11;
const rand = () => ((seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0) / 2 ** 32);
const word = () => Math.floor(rand() * 1e9).toString(36);
function entity(i) {
  return {
    id: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`,
    type: 'person', name: `name ${word()} ${word()}`, email: `${word()}@example.org`,
    city: word(), country: 'nl', created: 1700000000 + i, updated: 1700000500 + i,  // seconds: integers past 2^32 are floats here
    version: i % 17, score: rand(), rank: Math.floor(rand() * 1000), weight: rand() * 100,
    active: i % 2 === 0, verified: i % 3 === 0, deleted: false,
    tags: ['alpha', word(), 'gamma'], parent: null, owner: word(), note: `note ${word()} ${word()}`,
    level: -(i % 5) - 1,
  };
}
const entities = Array.from({ length: 1000 }, (_, i) => entity(i));
const vectors = Array.from({ length: 1000 }, (_, i) => ({
  id: `v${i}`, dim: 384, vector: Array.from({ length: 384 }, () => rand() * 2 - 1),
}));

console.log(`load average ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}, ${os.cpus().length} cpus`);
for (const [label, docs] of [['entity records', entities], ['384-float vectors', vectors]]) {
  const bytes = m.msgpackEncode(docs[0]).length;
  const sorted = docs.every((d) => Buffer.compare(m.msgpackEncode(d),
    Buffer.from(msgpack.encode(d, { sortKeys: true }))) === 0);
  console.log(`\n${label}: ${docs.length} documents of ~${bytes} bytes; ` +
    `@msgpack/msgpack sorted-key bytes ${sorted ? 'identical' : 'DIFFER'} to ours`);
  const n = docs.length;
  const packed = docs.map((d) => msgpackr.pack(d));
  const ours = docs.map((d) => m.msgpackEncode(d));
  const results = {
    'encode single': time(() => docs.map((d) => m.msgpackEncode(d)), n),
    'encode batch': time(() => m.msgpackEncodeBatch(docs), n),
    'encode msgpackr': time(() => docs.map((d) => msgpackr.pack(d)), n),
    'encode @msgpack/msgpack': time(() => docs.map((d) => msgpack.encode(d)), n),
    'decode single': time(() => ours.map((b) => m.msgpackDecode(b)), n),
    'decode batch': time(() => m.msgpackDecodeBatch(ours), n),
    'decode msgpackr': time(() => packed.map((b) => msgpackr.unpack(b)), n),
    'decode @msgpack/msgpack': time(() => ours.map((b) => msgpack.decode(b)), n),
  };
  for (const [name, t] of Object.entries(results)) console.log(`  ${name.padEnd(26)} ${fmt(t)} per document`);
  for (const op of ['encode', 'decode']) {
    const r = (a, b) => (results[`${op} ${b}`].best / results[`${op} ${a}`].best).toFixed(2);
    console.log(`  ratio ${op}: batch vs msgpackr ${r('batch', 'msgpackr')}x, single vs msgpackr ${r('single', 'msgpackr')}x, ` +
      `single vs @msgpack/msgpack ${r('single', '@msgpack/msgpack')}x, batch vs @msgpack/msgpack ${r('batch', '@msgpack/msgpack')}x`);
  }
}
console.log(`\nload average at the end ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`);
