'use strict';
// The PQ planning functions as JavaScript sees them: argument kinds, BigInt
// results, the result object's keys in order, and the refusals.
const test = require('node:test');
const assert = require('node:assert/strict');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');

const {
  pqDeriveM, familygenSupported, pqAutoTuneConfig, pqEstimateCodesBytes,
  pqAutoTuneMaxCodesBytes,
} = engine;

test('pqDeriveM picks the divisor nearest 8 dims per subspace', () => {
  const cases = [[1, 1], [9, 1], [12, 2], [16, 2], [17, 17], [30, 5], [100, 10], [384, 48], [768, 96]];
  for (const [dim, m] of cases) assert.equal(pqDeriveM(dim), m, `dim ${dim}`);
  throwsWith(() => pqDeriveM(0), 'GenericFailure', 'pqDeriveM: dim must be > 0');
  assert.throws(() => pqDeriveM('384'), { code: 'NumberExpected' });
  assert.throws(() => pqDeriveM(), { code: 'NumberExpected' });
});

test('familygenSupported and the default budget', () => {
  assert.equal(familygenSupported(), true);
  assert.equal(pqAutoTuneMaxCodesBytes(), 8589934592n);
});

test('pqEstimateCodesBytes', () => {
  assert.equal(pqEstimateCodesBytes(1000n, 5, 4), 3000n);
  assert.equal(pqEstimateCodesBytes(1000n, 5, 8), 5000n);
  assert.equal(pqEstimateCodesBytes(2n ** 63n, 4, 8), 2n ** 64n - 1n);
  assert.equal(pqEstimateCodesBytes(2n ** 64n + 10n, 3, 8), 30n); // low word
  throwsWith(() => pqEstimateCodesBytes(1000n, 5, 6), 'GenericFailure',
    'pqEstimateCodesBytes: bits_per_code must be 4 or 8, got 6');
  throwsWith(() => pqEstimateCodesBytes(-1n, 5, 6), 'GenericFailure', 'BigInt must be non-negative');
  assert.throws(() => pqEstimateCodesBytes(1000, 5, 8), { code: 'BigintExpected' });
});

test('pqAutoTuneConfig table', () => {
  const n = 1000000n;
  const cases = [
    [0n, { m: 48, ksub: 256, bitsPerCode: 8, estimatedCodesBytes: 48000000n, downshiftedTo4Bits: false, stillOverBudget: false }],
    [10000000n, { m: 48, ksub: 16, bitsPerCode: 4, estimatedCodesBytes: 24000000n, downshiftedTo4Bits: true, stillOverBudget: true }],
    [30000000n, { m: 48, ksub: 16, bitsPerCode: 4, estimatedCodesBytes: 24000000n, downshiftedTo4Bits: true, stillOverBudget: false }],
    [48000000n, { m: 48, ksub: 256, bitsPerCode: 8, estimatedCodesBytes: 48000000n, downshiftedTo4Bits: false, stillOverBudget: false }],
  ];
  for (const [budget, want] of cases) {
    const got = pqAutoTuneConfig(n, 48, 256, 25, 200000, 8, budget);
    assert.deepEqual(Object.keys(got), ['m', 'ksub', 'iterations', 'trainingSample', 'bitsPerCode',
      'estimatedCodesBytes', 'downshiftedTo4Bits', 'stillOverBudget']);
    assert.deepEqual(got, { ...want, iterations: 25, trainingSample: 200000 }, `budget ${budget}`);
  }
  assert.deepEqual(pqAutoTuneConfig(n, 48, 8, 10, 0, 4, 1n), {
    m: 48, ksub: 8, iterations: 10, trainingSample: 0, bitsPerCode: 4,
    estimatedCodesBytes: 24000000n, downshiftedTo4Bits: false, stillOverBudget: true,
  });
  assert.deepEqual(pqAutoTuneConfig(2n ** 63n, 4, 256, 1, 1, 8, 0n), {
    m: 4, ksub: 16, iterations: 1, trainingSample: 1, bitsPerCode: 4,
    estimatedCodesBytes: 2n ** 64n - 1n, downshiftedTo4Bits: true, stillOverBudget: true,
  });
});

test('pqAutoTuneConfig refusals come in order', () => {
  const cases = [
    [[-1n, 4, 999, 1, 1, 6, -1n], 'BigInt must be non-negative'],
    [[1n, 4, 999, 1, 1, 6, -1n], 'pqAutoTuneConfig: current_bits_per_code must be 4 or 8, got 6'],
    [[1n, 4, 999, 1, 1, 8, -1n], 'BigInt must be non-negative'],
    [[1n, 4, 17, 1, 1, 4, 0n], 'pqAutoTuneConfig: input invalid: PqConfig: ksub 17 exceeds 16 (the 4-bit code ceiling)'],
    [[1n, 4, 257, 1, 1, 8, 0n], 'pqAutoTuneConfig: input invalid: PqConfig: ksub 257 exceeds 256 (the 8-bit code ceiling)'],
  ];
  for (const [args, message] of cases) throwsWith(() => pqAutoTuneConfig(...args), 'GenericFailure', message);
  assert.equal(pqAutoTuneConfig(1n, 4, 256, 1, 1, 8, 0n).ksub, 256);
  assert.throws(() => pqAutoTuneConfig(1n, 4, 256, 1, 1, 8), { code: 'BigintExpected' });
});

test('the five functions are exported in their table order', () => {
  const names = ['pqDeriveM', 'familygenSupported', 'pqAutoTuneConfig', 'pqEstimateCodesBytes',
    'pqAutoTuneMaxCodesBytes'];
  assert.deepEqual(Object.keys(engine).filter((k) => names.includes(k)), names);
});
