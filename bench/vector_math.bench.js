'use strict';
// Distances, scalar quantisation, quantised cosine and connection lists,
// whole calls from JavaScript beside plain JavaScript loops over the same
// data (Arrays of numbers, Float32Array/Uint8Array where the loop would use
// them). Each figure is the best of 5 rounds (3 for the connection
// lists), with the range.
//   node bench/vector_math.bench.js
// The arithmetic alone, against a memcpy of the same bytes, is in
// bench/cpp/embedding_bench.cpp.
const os = require('node:os');
const m = require('../build/tavrin.node');

const { time, fmt } = require('./timing');

function row(name, ours, js) {
  console.log(`${name.padEnd(44)} engine ${fmt(ours).padEnd(26)} js ${fmt(js).padEnd(26)} ratio ${(js.best / ours.best).toFixed(2)}x`);
}

let seed = 7;
const rand = () => ((seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0) / 2 ** 32) * 2 - 1;
const N = 10000, DIM = 384;
const vectors = Array.from({ length: N }, () => Array.from({ length: DIM }, rand));
const query = Array.from({ length: DIM }, rand);

console.log(`load average ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}, ${os.cpus().length} cpus`);

// ---- distances: 1 query x 10k x 384 ----
function jsCosineBatch(q, list) {
  const out = new Array(list.length);
  for (let k = 0; k < list.length; k++) {
    const v = list[k];
    let dot = 0, nq = 0, nv = 0;
    for (let i = 0; i < q.length; i++) { dot += q[i] * v[i]; nq += q[i] * q[i]; nv += v[i] * v[i]; }
    out[k] = nq === 0 || nv === 0 ? 2 : 1 - dot / (Math.sqrt(nq) * Math.sqrt(nv));
  }
  return out;
}
function jsL2Batch(q, list) {
  const out = new Array(list.length);
  for (let k = 0; k < list.length; k++) {
    const v = list[k];
    let s = -0;
    for (let i = 0; i < q.length; i++) { const d = q[i] - v[i]; s += d * d; }
    out[k] = Math.sqrt(s);
  }
  return out;
}
const cos = time(() => m.cosineDistanceBatch(query, vectors));
const cosJs = time(() => jsCosineBatch(query, vectors));
if (cos.out.some((x, i) => x !== cosJs.out[i])) throw new Error('cosine batches differ');
row('cosineDistanceBatch 1x10k x384', cos, cosJs);
const l2 = time(() => m.euclideanDistanceBatch(query, vectors));
const l2Js = time(() => jsL2Batch(query, vectors));
if (l2.out.some((x, i) => x !== l2Js.out[i])) throw new Error('L2 batches differ');
row('euclideanDistanceBatch 1x10k x384', l2, l2Js);
// Conversion alone: the same call refused at its first vector, after every
// vector was read from JavaScript.
const shortQuery = query.slice(1);
const conversion = time(() => { try { m.cosineDistanceBatch(shortQuery, vectors); } catch { /* refused */ } });
console.log(`${'  of which reading 10k x 384 from JavaScript'.padEnd(44)} ${fmt(conversion)}`);

// ---- SQ8 / SQ4 over 10k x 384 ----
function jsQuantizeSq8(v) {
  let min = Infinity, max = -Infinity;
  for (const x of v) { if (x < min) min = x; if (x > max) max = x; }
  const codes = new Uint8Array(v.length);
  const range = max - min;
  if (range === 0) codes.fill(128);
  else {
    const f = 255 / range;
    for (let i = 0; i < v.length; i++) {
      const r = Math.round((v[i] - min) * f);  // inputs >= 0: halves go up either way
      codes[i] = r > 255 ? 255 : r > 0 ? r : 0;
    }
  }
  return { quantized: codes, min, max };
}
function jsDequantizeSq8(codes, min, max) {
  const scale = (max - min) / 255;
  const out = new Array(codes.length);
  for (let i = 0; i < codes.length; i++) out[i] = codes[i] * scale + min;
  return out;
}
const q8 = time(() => vectors.map((v) => m.quantizeSq8(v)));
const q8Js = time(() => vectors.map(jsQuantizeSq8));
for (let i = 0; i < N; i += 997)
  if (Buffer.compare(q8.out[i].quantized, Buffer.from(q8Js.out[i].quantized)) !== 0) throw new Error('SQ8 codes differ');
row('quantizeSq8 10k x384 (one call per vector)', q8, q8Js);
const codes = q8.out;
const dq8 = time(() => codes.map((c) => m.dequantizeSq8(c.quantized, c.min, c.max)));
const dq8Js = time(() => codes.map((c) => jsDequantizeSq8(c.quantized, c.min, c.max)));
row('dequantizeSq8 10k x384 (one call per vector)', dq8, dq8Js);
const q4 = time(() => vectors.map((v) => m.quantizeSq4(v)));
console.log(`${'quantizeSq4 10k x384 (one call per vector)'.padEnd(44)} engine ${fmt(q4)}`);

// ---- quantised cosine: 1 x 10k SQ8 codes of 384 ----
function jsSq8Cosine(a, minA, maxA, b, minB, maxB) {
  let sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  for (let i = 0; i < a.length; i++) { const x = a[i], y = b[i]; sa += x; sb += y; saa += x * x; sbb += y * y; sab += x * y; }
  const n = a.length;
  const scaleA = (maxA - minA) / 255, scaleB = (maxB - minB) / 255;
  const na = Math.max(0, scaleA * scaleA * saa + (2 * minA * scaleA * sa + minA * (n * minA)));
  const nb = Math.max(0, scaleB * scaleB * sbb + (2 * minB * scaleB * sb + minB * (n * minB)));
  const p = Math.sqrt(nb) * Math.sqrt(na);
  if (p === 0) return 1;
  const dot = sab * (scaleB * scaleA) + (minA * scaleB * sb + n * minA * minB + minB * scaleA * sa);
  return 1 - Math.min(1, Math.max(-1, dot / p));
}
const qc = codes[0];
const list = codes.map((c) => c.quantized), mins = codes.map((c) => c.min), maxs = codes.map((c) => c.max);
const sqBatch = time(() => m.cosineDistanceSq8Batch(qc.quantized, qc.min, qc.max, list, mins, maxs));
const sqJs = time(() => list.map((c, i) => jsSq8Cosine(qc.quantized, qc.min, qc.max, c, mins[i], maxs[i])));
row('cosineDistanceSq8Batch 1x10k x384', sqBatch, sqJs);
const sqPairs = time(() => list.map((c, i) => m.cosineDistanceSq8(qc.quantized, qc.min, qc.max, c, mins[i], maxs[i])));
row('cosineDistanceSq8 10k pairs (one call each)', sqPairs, sqJs);

// ---- connection lists: 1M lists of 32 neighbours ----
function jsEncode(ids) {
  const sorted = Uint32Array.from(ids).sort();
  const out = new Uint8Array(sorted.length * 5);
  let p = 0, prev = 0;
  for (const id of sorted) {
    let v = (id - prev) >>> 0;
    prev = id;
    while (v >= 0x80) { out[p++] = (v & 0x7f) | 0x80; v >>>= 7; }
    out[p++] = v;
  }
  return out.subarray(0, p);
}
function jsDecode(bytes) {
  const out = [];
  let p = 0, prev = 0;
  while (p < bytes.length) {
    let v = 0, shift = 0, b;
    do {
      if (p >= bytes.length) throw new Error('Unexpected end of varint data');
      b = bytes[p++];
      v |= (b & 0x7f) << shift;
      shift += 7;
    } while (b & 0x80 && shift < 35);
    prev = (prev + (v >>> 0)) >>> 0;
    out.push(prev);
  }
  return out;
}
const LISTS = 1000000;
const lists = Array.from({ length: LISTS }, () => Array.from({ length: 32 }, () => Math.floor((rand() + 1) * 5e5)));
const enc = time(() => lists.map((l) => m.encodeConnections(l)), { rounds: 3 });
const encJs = time(() => lists.map(jsEncode), { rounds: 3 });
for (let i = 0; i < LISTS; i += 99991)
  if (Buffer.compare(enc.out[i], Buffer.from(encJs.out[i])) !== 0) throw new Error('connection bytes differ');
row('encodeConnections 1M lists of 32', enc, encJs);
const dec = time(() => enc.out.map((b) => m.decodeConnections(b)), { rounds: 3 });
const decJs = time(() => enc.out.map(jsDecode), { rounds: 3 });
row('decodeConnections 1M lists of 32', dec, decJs);
console.log(`load average at the end ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`);
