'use strict';
// NativeEntityIdMapper beside a JavaScript Map doing the same mapping:
// getInt of known UUIDs and minting 1M new UUIDs one by one and in batches
// (mapperGetIntBatch). ns per UUID.
const crypto = require('node:crypto');
const { NativeEntityIdMapper } = require('../build/tavrin.node');

const n = Number(process.argv[2] || 1e6);
const uuids = Array.from({ length: n }, () => crypto.randomUUID());

function time(label, fn) {
  let best = Infinity;
  for (let round = 0; round < 3; round++) {
    const t0 = process.hrtime.bigint();
    fn();
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / n);
  }
  console.log(`${label.padEnd(48)} ${best.toFixed(0)} ns/uuid`);
}

// A JavaScript Map with the same minting rule.
class JsMapper {
  constructor() { this.byUuid = new Map(); this.byInt = new Map(); this.next = 1; }
  getOrAssign(u) {
    let id = this.byUuid.get(u);
    if (id === undefined) { id = this.next++; this.byUuid.set(u, id); this.byInt.set(id, u); }
    return id;
  }
  getInt(u) { return this.byUuid.get(u) ?? null; }
}

let sink = 0;
time('JS Map: mint one by one', () => { const m = new JsMapper(); for (const u of uuids) sink += m.getOrAssign(u); });
time('NativeEntityIdMapper.getOrAssign one by one', () => {
  const m = new NativeEntityIdMapper(); for (const u of uuids) sink += m.getOrAssign(u);
});
time('NativeEntityIdMapper.mapperGetIntBatch (10k pages)', () => {
  const m = new NativeEntityIdMapper();
  for (let i = 0; i < n; i += 10000) sink += m.mapperGetIntBatch(uuids.slice(i, i + 10000), true).minted;
});
const js = new JsMapper();
const native = new NativeEntityIdMapper();
for (const u of uuids) { js.getOrAssign(u); native.getOrAssign(u); }
time('JS Map: getInt', () => { for (const u of uuids) sink += js.getInt(u); });
time('NativeEntityIdMapper.getInt', () => { for (const u of uuids) sink += native.getInt(u); });
time('NativeEntityIdMapper.mapperGetIntBatch, known (10k pages)', () => {
  for (let i = 0; i < n; i += 10000) sink += native.mapperGetIntBatch(uuids.slice(i, i + 10000), false).resolved;
});
if (sink === 0.5) console.log('');
