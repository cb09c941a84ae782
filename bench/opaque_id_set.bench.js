'use strict';
// opaqueIdSetFromInts / opaqueIdSetToInts round trip of 1M ints, from
// JavaScript (BigInts in and out).
const { opaqueIdSetFromInts, opaqueIdSetToInts } = require('../build/tavrin.node');

const n = Number(process.argv[2] || 1e6);
for (const [space, spread] of [['U32', 4], ['U64', 2 ** 40]]) {
  const ints = Array.from({ length: n }, () => BigInt(Math.floor(Math.random() * n * spread)));
  let best = [Infinity, Infinity];
  let size = 0;
  for (let round = 0; round < 3; round++) {
    const t0 = process.hrtime.bigint();
    const buffer = opaqueIdSetFromInts(ints, space);
    const t1 = process.hrtime.bigint();
    const back = opaqueIdSetToInts(buffer);
    const t2 = process.hrtime.bigint();
    size = buffer.length;
    if (back.length === 0) throw new Error('empty');
    best = [Math.min(best[0], Number(t1 - t0) / 1e6), Math.min(best[1], Number(t2 - t1) / 1e6)];
  }
  console.log(`${space}: ${n} ints -> ${size} bytes; fromInts ${best[0].toFixed(1)} ms, toInts ${best[1].toFixed(1)} ms, round trip ${(best[0] + best[1]).toFixed(1)} ms`);
}
