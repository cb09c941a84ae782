'use strict';
// NativePqCodebook from JavaScript: training, codes, ADC, serialised bytes
// and the refusals of its members and factories.
const test = require('node:test');
const assert = require('node:assert/strict');
const { engine: m } = require('./support/load');
const { throwsWith } = require('./support/assert_error');

const { NativePqCodebook: Pq } = m;

function data(n, dim, seed) {
  let s = seed;
  return Array.from({ length: n * dim }, () => ((s = (Math.imul(s, 1103515245) + 12345) >>> 0) / 2 ** 31) - 1);
}

test('training, encoding and decoding', () => {
  const v = data(300, 8, 1);
  const cb = Pq.train(v, 8, 4, 16, 6);
  assert.deepEqual(cb.params, { m: 4, ksub: 16, dsub: 2, dim: 8 });
  assert.deepEqual(Object.keys(cb.params), ['m', 'ksub', 'dsub', 'dim']);
  assert.equal(typeof cb.params, 'object', 'params is a getter');
  assert.deepEqual(Pq.train(v, 8, 4, 16, 6).serialize(), cb.serialize());
  for (const n of [0, 63, 64]) {
    const codes = cb.encodeBatch(v.slice(0, n * 8), 8);
    assert.equal(codes.length, n * 4);
    for (let i = 0; i < n; i++) assert.deepEqual(codes.subarray(i * 4, i * 4 + 4), cb.encode(v.slice(i * 8, i * 8 + 8)));
  }
  const decoded = cb.decode(cb.encode(v.slice(0, 8)));
  assert.equal(decoded.length, 8);
  // iterations 0: the centroids are the starting subvectors (n = ksub).
  const raw = Pq.train([1, 2, 3, 4], 2, 1, 2, 0);
  assert.deepEqual(raw.decode(Buffer.from([1])), [3, 4]);
  assert.deepEqual([...raw.encode([NaN, NaN])], [0]);
});

test('ADC is the squared distance to the decoded vector', () => {
  const v = data(200, 6, 2);
  const cb = Pq.train(v, 6, 3, 8, 4);
  const q = data(1, 6, 3);
  const table = cb.computeAdcTable(q);
  assert.equal(table.length, 24);
  const codes = cb.encodeBatch(v, 6);
  const batch = cb.distanceAdcBatch(table, codes, 200);
  for (let i = 0; i < 200; i++) {
    const code = codes.subarray(i * 3, i * 3 + 3);
    const d = cb.decode(code);
    const exact = d.reduce((s, x, k) => s + (q[k] - x) ** 2, 0);
    assert.ok(Math.abs(cb.distanceAdc(table, code) - exact) < 1e-9);
    assert.equal(batch[i], cb.distanceAdc(table, code));
  }
  assert.deepEqual(cb.distanceAdcBatch(table, Buffer.alloc(0), 0), []);
  assert.equal(cb.encodeBatch([], 6).length, 0);
});

test('refusals', () => {
  const cb = Pq.train(data(40, 4, 4), 4, 2, 8, 2);
  const table = cb.computeAdcTable([0, 0, 0, 0]);
  const cases = [
    [() => new Pq(), 'GenericFailure', 'Use NativePQCodebook.train() or NativePQCodebook.deserialize() to create a codebook'],
    [() => Pq.train([1, 2], 0, 1, 1, 1), 'GenericFailure', 'dim, m, and ksub must be > 0'],
    [() => Pq.train([1, 2, 3], 3, 2, 1, 1), 'GenericFailure', 'dim (3) must be divisible by m (2)'],
    [() => Pq.train([1, 2, 3], 2, 1, 1, 1), 'GenericFailure', 'vectors length (3) must be divisible by dim (2)'],
    [() => Pq.train([1, 2], 2, 1, 2, 1), 'GenericFailure', 'Need at least ksub (2) training vectors, got 1'],
    [() => Pq.train([1, 2], 2, 1, 1), 'NumberExpected', 'Failed to convert napi value Undefined into rust type `u32`'],
    [() => cb.encode([1]), 'GenericFailure', "Vector dimension 1 doesn't match codebook dimension 4"],
    [() => cb.encodeBatch([1, 2], 2), 'GenericFailure', "Vector dimension 2 doesn't match codebook dimension 4"],
    [() => cb.encodeBatch([1, 2, 3], 4), 'GenericFailure', 'vectors length must be divisible by dim'],
    [() => cb.decode(Buffer.from([0, 8])), 'GenericFailure', 'Centroid index 8 out of range (ksub=8)'],
    [() => cb.decode(Buffer.from([0])), 'GenericFailure', "PQ code length 1 doesn't match m 2"],
    [() => cb.computeAdcTable([1]), 'GenericFailure', "Query dimension 1 doesn't match codebook dimension 4"],
    [() => cb.distanceAdc([1], Buffer.from([0, 0])), 'GenericFailure', "ADC table size 1 doesn't match m*ksub=16"],
    [() => cb.distanceAdc(table, Buffer.from([0, 200])), 'GenericFailure', 'Centroid index 200 out of range (ksub=8)'],
    [() => cb.distanceAdcBatch([1], Buffer.alloc(0), 0), 'GenericFailure', 'ADC table size mismatch'],
    [() => cb.distanceAdcBatch(table, Buffer.alloc(3), 2), 'GenericFailure', "codes length 3 doesn't match n*m=4"],
    [() => Pq.deserialize(Buffer.alloc(15)), 'GenericFailure', 'PQ codebook data too short'],
    [() => cb.encode.call({}, [1, 2, 3, 4]), 'InvalidArg', 'Failed to unwrap exclusive reference of `NativePQCodebook` type from napi value'],
  ];
  for (const [fn, code, message] of cases) throwsWith(fn, code, message);
  const header = Buffer.alloc(16);
  header.writeUInt32LE(2, 0); header.writeUInt32LE(4, 4); header.writeUInt32LE(3, 8); header.writeUInt32LE(6, 12);
  throwsWith(() => Pq.deserialize(header), 'GenericFailure', 'PQ codebook data too short: expected 112 bytes, got 16');
  header.writeUInt32LE(7, 12);
  throwsWith(() => Pq.deserialize(header), 'GenericFailure', 'PQ codebook header invalid: dim 7 != m 2 * dsub 3');
});

test('serialize and deserialize', () => {
  const cb = Pq.train(data(50, 6, 5), 6, 3, 4, 3);
  const bytes = cb.serialize();
  assert.equal(bytes.length, 16 + 4 * 3 * 4 * 2);
  const back = Pq.deserialize(Buffer.concat([bytes, Buffer.from([1, 2, 3])]));
  assert.ok(back instanceof Pq);
  assert.deepEqual(back.serialize(), bytes);
  assert.deepEqual(back.params, cb.params);
  class Sub extends Pq {}
  assert.ok(Sub.deserialize(bytes) instanceof Sub);
});
