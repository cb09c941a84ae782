'use strict';
// Distances, scalar quantisation, quantised cosine and connection lists as
// JavaScript sees them: edge values, batch forms, argument refusals.
const test = require('node:test');
const assert = require('node:assert/strict');
const { engine: m } = require('./support/load');
const { throwsWith } = require('./support/assert_error');

const SAME = 'Vectors must have the same dimensions';
const NOT_ARRAY = 'Given napi value is not an array';
const f64 = (kind) => `Failed to convert napi value ${kind} into rust type \`f64\``;

function seeded(seed) {
  let s = seed >>> 0;
  return () => ((s = (Math.imul(s, 1664525) + 1013904223) >>> 0) / 2 ** 32) * 2 - 1;
}
const vectors = (count, dim, seed) => {
  const r = seeded(seed);
  return Array.from({ length: count }, () => Array.from({ length: dim }, () => r() * 1e3));
};

test('pair measures: edge values', () => {
  assert.equal(m.cosineSimilarity([1, 2], [1, 2, 3]), 0);
  throwsWith(() => m.cosineDistance([1, 2], [1, 2, 3]), 'GenericFailure', SAME);
  assert.equal(m.cosineSimilarity([], []), 0);
  assert.equal(m.cosineDistance([], []), 2);
  assert.equal(m.cosineSimilarity([0, 0], [1, 1]), 0);
  assert.equal(m.cosineDistance([0, 0], [1, 1]), 2);
  assert.equal(m.cosineDistance([1, 1], [1, 1]), 2.220446049250313e-16);
  assert.equal(m.cosineDistance([1, 2], [2, 4]), 2.220446049250313e-16);
  assert.equal(m.cosineDistance([1, 0], [-1, 0]), 2);
  assert.ok(Object.is(m.euclideanDistance([], []), -0));
  assert.ok(Object.is(m.manhattanDistance([], []), -0));
  assert.ok(Object.is(m.dotProductDistance([], []), 0));
  assert.equal(m.dotProductDistance([1, 2], [3, 4]), -11);
  assert.equal(m.euclideanDistance([0, 0], [3, 4]), 5);
  assert.equal(m.manhattanDistance([0, 0], [3, -4]), 7);
  for (const f of [m.euclideanDistance, m.manhattanDistance, m.dotProductDistance])
    throwsWith(() => f([1], [1, 2]), 'GenericFailure', SAME);
});

test('argument refusals keep the conversion codes', () => {
  const cases = [
    [() => m.cosineDistance(new Float32Array(2), [1, 2]), 'InvalidArg', NOT_ARRAY],
    [() => m.cosineSimilarity([1, 2], Buffer.from([1, 2])), 'InvalidArg', NOT_ARRAY],
    [() => m.euclideanDistance([1, 'a'], [1, 2]), 'NumberExpected', f64('String')],
    [() => m.cosineDistance([1, 2]), 'InvalidArg', NOT_ARRAY],
    [() => m.cosineDistanceBatch([1], [[1], new Float64Array(1)]), 'InvalidArg', NOT_ARRAY],
    [() => m.euclideanDistanceBatch([1], [[1], [2n]]), 'NumberExpected', f64('BigInt')],
    [() => m.quantizeSq8(new Float32Array(3)), 'InvalidArg', NOT_ARRAY],
    [() => m.encodeConnections([1, '2']), 'NumberExpected', 'Failed to convert napi value String into rust type `u32`'],
    [() => m.decodeConnections([1]), 'InvalidArg', 'Failed to get Buffer pointer and length'],
    [() => m.dequantizeSq8(Buffer.alloc(1), 0, '1'), 'NumberExpected', f64('String')],
  ];
  for (const [fn, code, message] of cases) throwsWith(fn, code, message);
  // A hole reads as undefined, like any element that is not a number.
  throwsWith(() => m.cosineDistance([1, , 3], [1, 2, 3]), 'NumberExpected', f64('Undefined'));
});

test('batches equal the pair measures on and off the pool', () => {
  const query = vectors(1, 37, 1)[0];
  for (const count of [0, 63, 64, 1000]) {
    const list = vectors(count, 37, count + 2);
    assert.deepEqual(m.cosineDistanceBatch(query, list), list.map((v) => m.cosineDistance(query, v)));
    assert.deepEqual(m.euclideanDistanceBatch(query, list), list.map((v) => m.euclideanDistance(query, v)));
  }
  assert.deepEqual(m.cosineDistanceBatch([], [[], []]), [2, 2]);
  const l2 = m.euclideanDistanceBatch([], [[]]);
  assert.ok(l2.length === 1 && Object.is(l2[0], -0));
  const list = vectors(1000, 8, 3);
  for (const bad of [0, 500, 999]) {
    const broken = list.slice();
    broken[bad] = broken[bad].slice(1);
    throwsWith(() => m.cosineDistanceBatch(list[1], broken), 'GenericFailure', SAME);
    throwsWith(() => m.euclideanDistanceBatch(list[1], broken), 'GenericFailure', SAME);
  }
});

test('scalar quantisation: codes, ranges and the SQ8 buffer', () => {
  const q8 = (v) => { const r = m.quantizeSq8(v); return [[...r.quantized], r.min, r.max]; };
  assert.deepEqual(q8([0, 0.5, 1]), [[0, 128, 255], 0, 1]);
  assert.deepEqual(q8([1, 2, 3, 4]), [[0, 85, 170, 255], 1, 4]);
  assert.deepEqual(q8([5, 5, 5]), [[128, 128, 128], 5, 5]);
  assert.deepEqual(q8([NaN, 1, 3]), [[0, 0, 255], 1, 3]);
  const q4 = m.quantizeSq4([2, 2, 2]);
  assert.deepEqual(Object.keys(q4), ['quantized', 'min', 'max', 'dim']);
  assert.deepEqual([...q4.quantized, q4.dim], [0x88, 0x88, 3]);
  assert.deepEqual([...m.quantizeSq4([0, 0.5, 1]).quantized], [0x08, 0xf0]);
  assert.deepEqual([...m.quantizeSq4([1, 2, 3, 4, 5]).quantized], [0x04, 0x8b, 0xf0]);
  assert.deepEqual(Object.keys(m.quantizeSq8([1])), ['quantized', 'min', 'max']);
  throwsWith(() => m.quantizeSq8([]), 'GenericFailure', 'Vector cannot be empty');
  throwsWith(() => m.quantizeSq4([]), 'GenericFailure', 'Vector cannot be empty');

  assert.deepEqual(m.dequantizeSq8(Buffer.from([0, 128, 255]), -1, 1), [-1, 0.0039215686274509665, 1]);
  assert.deepEqual(m.dequantizeSq4(Buffer.from([0x08, 0xf0]), -1, 1, 3), [-1, 0.06666666666666665, 1]);
  assert.equal(m.dequantizeSq4(Buffer.from([0x12]), 0, 1, 4).length, 2);
  assert.equal(m.dequantizeSq4(Buffer.from([1, 2, 3]), 0, 1, 3).length, 3);
  assert.deepEqual(m.dequantizeSq4(Buffer.from([1, 2, 3]), 0, 1, 0), []);

  const bytes = m.serializeSq8(Buffer.from([1, 2, 3]), 0.1, 1);
  assert.deepEqual([...bytes], [0xcd, 0xcc, 0xcc, 0x3d, 0, 0, 0x80, 0x3f, 1, 2, 3]);
  const back = m.deserializeSq8(bytes);
  assert.deepEqual([back.min, back.max, [...back.quantized]], [0.10000000149011612, 1, [1, 2, 3]]);
  throwsWith(() => m.deserializeSq8(Buffer.alloc(7)), 'GenericFailure',
    'SQ8 data too short (need at least 8 bytes for min/max)');
  assert.equal(m.deserializeSq8(Buffer.alloc(8)).quantized.length, 0);
});

test('quantised cosine: pairs, batches and refusals', () => {
  const b = (...x) => Buffer.from(x);
  assert.equal(m.cosineDistanceSq8(b(0, 255), 0, 1, b(0, 255), 0, 1), 0);
  assert.equal(m.cosineDistanceSq8(b(0, 255), 0, 1, b(255, 0), 0, 1), 1);
  assert.equal(m.cosineDistanceSq8(b(0, 255), -1, 1, b(255, 0), -1, 1), 2);
  assert.equal(m.cosineDistanceSq8(b(128, 128, 128), 0, 0, b(1, 2, 3), 0, 9), 1);
  assert.equal(m.cosineDistanceSq4(b(0x0f), -1, 1, 2, b(0xf0), -1, 1, 2), 1.9999999999999998);
  assert.equal(m.cosineDistanceSq4(b(0xff), 0, 1, 4, b(0xff), 0, 1, 4), 2.220446049250313e-16);
  throwsWith(() => m.cosineDistanceSq8(b(), 0, 1, b(), 0, 1), 'GenericFailure', 'Vectors cannot be empty');
  throwsWith(() => m.cosineDistanceSq8(b(1), 0, 1, b(1, 2), 0, 1), 'GenericFailure', 'Dimension mismatch: 1 vs 2');
  throwsWith(() => m.cosineDistanceSq4(b(1), 0, 1, 2, b(1, 2), 0, 1, 3), 'GenericFailure', 'Dimension mismatch: 2 vs 3');

  const r = seeded(9);
  const codes = Array.from({ length: 100 }, () => Buffer.from(Array.from({ length: 12 }, () => (r() + 1) * 127)));
  const mins = codes.map(() => r());
  const maxs = mins.map((x) => x + 1 + r());
  const dims = codes.map(() => 24);
  const query = codes[0];
  for (const n of [0, 63, 64, 100]) {
    assert.deepEqual(m.cosineDistanceSq8Batch(query, -1, 1, codes.slice(0, n), mins.slice(0, n), maxs.slice(0, n)),
      codes.slice(0, n).map((c, i) => m.cosineDistanceSq8(query, -1, 1, c, mins[i], maxs[i])));
    assert.deepEqual(m.cosineDistanceSq4Batch(query, -1, 1, 24, codes.slice(0, n), mins.slice(0, n), maxs.slice(0, n), dims.slice(0, n)),
      codes.slice(0, n).map((c, i) => m.cosineDistanceSq4(query, -1, 1, 24, c, mins[i], maxs[i], 24)));
  }
  throwsWith(() => m.cosineDistanceSq8Batch(query, 0, 1, codes, mins.slice(1), maxs), 'GenericFailure',
    'vectors, mins, and maxs must have the same length');
  throwsWith(() => m.cosineDistanceSq4Batch(query, 0, 1, 24, codes, mins, maxs, dims.slice(1)), 'GenericFailure',
    'vectors, mins, maxs, and dims must have the same length');
  const short = codes.slice();
  short[70] = b(1);
  throwsWith(() => m.cosineDistanceSq8Batch(query, 0, 1, short, mins, maxs), 'GenericFailure', 'Dimension mismatch: 12 vs 1');
  throwsWith(() => m.cosineDistanceSq8Batch(query, 0, 1, [query, 'x'], [0, 0], [1, 1]), 'InvalidArg',
    'Failed to create reference from Buffer');
});

test('connection lists', () => {
  const enc = (ids) => [...m.encodeConnections(ids)];
  assert.deepEqual(enc([5, 3, 300]), [0x03, 0x02, 0xa7, 0x02]);
  assert.deepEqual(m.decodeConnections(Buffer.from([0x03, 0x02, 0xa7, 0x02])), [3, 5, 300]);
  assert.deepEqual(enc([7, 7]), [7, 0]);
  assert.deepEqual(m.decodeConnections(Buffer.from([7, 0])), [7, 7]);
  assert.equal(m.encodeConnections([]).length, 0);
  assert.deepEqual(m.decodeConnections(Buffer.alloc(0)), []);
  assert.deepEqual(enc([4294967295]), [0xff, 0xff, 0xff, 0xff, 0x0f]);
  // Ids are taken modulo 2^32 as numbers convert to u32.
  assert.deepEqual(m.decodeConnections(m.encodeConnections([-1, 1.9, 2 ** 32 + 3])), [1, 3, 4294967295]);
  throwsWith(() => m.decodeConnections(Buffer.from([0x80])), 'GenericFailure', 'Unexpected end of varint data');
  throwsWith(() => m.decodeConnections(Buffer.from([0xff, 0xff, 0xff, 0xff, 0x8f])), 'GenericFailure', 'Varint too large for u32');
  assert.deepEqual(m.decodeConnections(Buffer.from([0xff, 0xff, 0xff, 0xff, 0x7f])), [4294967295]);
  assert.deepEqual(m.decodeConnections(Buffer.from([0x01, 0xff, 0xff, 0xff, 0xff, 0x0f])), [1, 0]);
  const r = seeded(4);
  const ids = Array.from({ length: 5000 }, () => Math.floor((r() + 1) * 2 ** 31));
  assert.deepEqual(m.decodeConnections(m.encodeConnections(ids)), ids.slice().sort((a, b) => a - b));
});

test('batch lists: a call made while one is being read gets its own copy', () => {
  const query = [1, 2, 3];
  const list = vectors(200, 3, 5);
  const expected = list.map((v) => m.cosineDistance(query, v));
  let inner;
  const tricky = list.slice();
  // An element whose getter runs a batch of its own mid-read.
  Object.defineProperty(tricky, 100, {
    get() { inner = m.cosineDistanceBatch([3, 2, 1], vectors(300, 3, 6)); return list[100]; },
  });
  assert.deepEqual(m.cosineDistanceBatch(query, tricky), expected);
  assert.equal(inner.length, 300);
  // Larger and smaller lists after one another read what they were given.
  for (const n of [10, 5000, 20, 3000]) {
    const l = vectors(n, 3, n);
    assert.deepEqual(m.euclideanDistanceBatch(query, l), l.map((v) => m.euclideanDistance(query, v)));
  }
});
