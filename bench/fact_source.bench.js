'use strict';
// Replaying ~100 MB of generation-log segments of single-noun after-images
// with 384-number vectors: rows/s through NativeGenerationLogFactSource
// .nextBatch(1000), beside the same frames decoded in JavaScript by
// @msgpack/msgpack and turned into the same row objects (no CRC check on the
// JavaScript side, so the peer does less work).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { decode } = require('@msgpack/msgpack');
const engine = require('../build/tavrin.node');
const probes = require('../build/tavrin_test.node');

const megabytes = Number(process.argv[2] || 100);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-fact-bench-'));
const paths = probes.probeWriteFactLog(dir, { megabytes, dims: 384 });
const bytes = paths.reduce((n, p) => n + fs.statSync(p).size, 0);

function engineReplay() {
  const source = engine.NativeGenerationLogFactSource.open(paths);
  let rows = 0;
  for (;;) {
    const batch = source.nextBatch(1000);
    rows += batch.length;
    if (batch.length < 1000) return rows;
  }
}

const hex = (b) => b.toString('hex');
function uuidText(bin) {
  const h = hex(Buffer.from(bin.buffer, bin.byteOffset, bin.byteLength));
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

function javascriptReplay() {
  let rows = 0;
  for (const p of paths) {
    const file = fs.readFileSync(p);
    let at = 32;
    const batch = [];
    while (at + 8 <= file.length) {
      const length = file.readUInt32LE(at);
      if (at + 8 + length > file.length) break;
      const fact = decode(file.subarray(at + 8, at + 8 + length), { useBigInt64: false });
      at += 8 + length;
      const record = fact[2][0];
      batch.push({ generation: BigInt(fact[0]), op: 'update', id: uuidText(record[4]),
        denseInt: BigInt(record[5]), vector: record[7] });
      if (batch.length === 1000) { rows += batch.length; batch.length = 0; }
    }
    rows += batch.length;
  }
  return rows;
}

function time(label, fn) {
  fn();
  let best = Infinity;
  let rows = 0;
  for (let i = 0; i < 3; i++) {
    const t0 = process.hrtime.bigint();
    rows = fn();
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
  }
  console.log(`${label.padEnd(36)} ${rows} rows  ${(rows / best / 1e3).toFixed(0)}k rows/s  ${(bytes / best / 1e6).toFixed(0)} MB/s`);
}

console.log(`${paths.length} segments, ${(bytes / 1e6).toFixed(0)} MB`);
time('NativeGenerationLogFactSource', engineReplay);
time('@msgpack/msgpack in JavaScript', javascriptReplay);
fs.rmSync(dir, { recursive: true, force: true });
