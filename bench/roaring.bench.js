'use strict';
// NativeRoaringBitmap32/64 beside the npm roaring package (RoaringBitmap32;
// it has no 64-bit class, so the 64-bit figures stand beside its 32-bit
// ones), on two sets of 1M values: one dense (80% of a range), one sparse
// (20% density). add, has, and, or, andNot, serialize, deserialize and
// toArray; best of 5 rounds with the range. Checks that the portable bytes
// equal the peer's serialize(true).
//   node bench/roaring.bench.js
const os = require('node:os');
const m = require('../build/tavrin.node');
const { RoaringBitmap32: Peer } = require('roaring');

const { time, fmt } = require('./timing');

let seed = 3;
const rand = () => ((seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0) / 2 ** 32);
const N = 1000000;
// Dense: 1M of 1.25M consecutive values; sparse: 1M of 5M.
const pick = (span) => { const out = []; for (let v = 0; out.length < N; v++) if (rand() < N / span) out.push(v % span); return out; };
const dense = pick(1.25e6);
const sparse = pick(5e6).map((v) => v + 7e5);  // overlaps the dense range
const probes = Array.from({ length: N }, () => Math.floor(rand() * 6e6));

console.log(`load average ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}, ${os.cpus().length} cpus`);
const R32 = m.NativeRoaringBitmap32, R64 = m.NativeRoaringBitmap64;
const high = 5n << 32n;
const dense64 = dense.map((v) => high | BigInt(v)), sparse64 = sparse.map((v) => high | BigInt(v));
const probes64 = probes.map((v) => high | BigInt(v));

function suite(name, make, values, valuesB, probeValues, C) {
  const rows = {};
  rows.add = time(() => { const s = make(); for (const v of values) s.add(v); return s; });
  const a = rows.add.out;
  const b = make(); for (const v of valuesB) b.add(v);
  rows.has = time(() => { let hits = 0; for (const v of probeValues) if (a.has(v)) hits++; return hits; });
  rows.and = time(() => C.and(a, b));
  rows.or = time(() => C.or(a, b));
  rows.andNot = time(() => C.andNot(a, b));
  rows.serialize = time(() => (C === Peer ? a.serialize(true) : a.serialize()));
  const bytes = rows.serialize.out;
  rows.deserialize = time(() => (C === Peer ? Peer.deserialize(bytes, true) : C.deserialize(bytes)));
  rows.toArray = time(() => a.toArray());
  return { name, rows, a, bytes };
}

const peer = suite('npm roaring 32', () => new Peer(), dense, sparse, probes, Peer);
const ours = suite('Native 32', () => new R32(), dense, sparse, probes, R32);
const ours64 = suite('Native 64', () => new R64(), dense64, sparse64, probes64, R64);
const same = Buffer.compare(ours.bytes, peer.bytes) === 0 &&
  Buffer.compare(R32.or(ours.a, new R32([1, 2, 3])).serialize(), Peer.or(peer.a, new Peer([1, 2, 3])).serialize(true)) === 0;
console.log(`portable bytes of the dense set (${ours.bytes.length} bytes) identical to the peer's serialize(true): ${same}`);
if (ours.rows.has.out !== peer.rows.has.out || ours64.rows.has.out !== peer.rows.has.out) throw new Error('has counts differ');
console.log(`${'operation'.padEnd(12)} ${'npm roaring 32'.padEnd(28)} ${'Native 32'.padEnd(28)} ${'Native 64'.padEnd(28)} ours/peer 32  64`);
for (const op of Object.keys(peer.rows)) {
  const p = peer.rows[op], o = ours.rows[op], w = ours64.rows[op];
  console.log(`${op.padEnd(12)} ${fmt(p).padEnd(28)} ${fmt(o).padEnd(28)} ${fmt(w).padEnd(28)} ${(o.best / p.best).toFixed(2)}x ${(w.best / p.best).toFixed(2)}x`);
}
console.log(`load average at the end ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`);
