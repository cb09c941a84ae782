'use strict';
// The build configuration of the vector index as JavaScript hands it over:
// reading the DiskAnnConfig object (key order, required keys, the error
// suffixes of nested objects) and resolving it against the vectors' dim.
const test = require('node:test');
const assert = require('node:assert/strict');
const { probes: m } = require('./support/load');
const { throwsWith } = require('./support/assert_error');

const MODE = { auto: 0, inMemory: 1, hybrid: 2, onDisk: 3 };
const DEFAULTS = {
  maxDegree: 64,
  searchListSize: 100,
  alpha: Math.fround(1.2),
  seed: 0xD15CA4440FFFF00Dn,
  parallel: true,
  parallelBatch: 64,
  mode: MODE.hybrid,
  pq: { m: 16, ksub: 256, iterations: 25, trainingSample: 200000, bitsPerCode: 8 },
  mmapPath: null,
};
const vamana = { maxDegree: 32, searchListSize: 50, alpha: 1.1, seed: 9n, parallel: false, parallelBatch: 0 };
const pq = { m: 0, ksub: 16, iterations: 10, trainingSample: 0 };

test('resolved options: defaults, given values, the m derivation', () => {
  const cases = [
    [undefined, 128, DEFAULTS],
    [null, 128, DEFAULTS],
    [{}, 128, DEFAULTS],
    [{ mode: undefined, vamana: undefined }, 128, DEFAULTS],
    [{ vamana }, 128, { ...DEFAULTS, ...vamana, alpha: Math.fround(1.1) }],
    [{ vamana: { ...vamana, seed: 2n ** 64n + 5n } }, 128,
      { ...DEFAULTS, ...vamana, alpha: Math.fround(1.1), seed: 5n }],
    [{ pq }, 128, { ...DEFAULTS, pq: { m: 16, ksub: 16, iterations: 10, trainingSample: 0, bitsPerCode: 8 } }],
    [{ pq: { ...pq, m: 5 } }, 128, { ...DEFAULTS, pq: { m: 5, ksub: 16, iterations: 10, trainingSample: 0, bitsPerCode: 8 } }],
    [{ mode: 'in-memory', pq, adjacency: { kind: 'disk' } }, 128, { ...DEFAULTS, mode: MODE.inMemory, pq: null }],
    [{ mode: 'on-disk' }, 63, { ...DEFAULTS, mode: MODE.onDisk, pq: { ...DEFAULTS.pq, m: 9 } }],
    [{ adjacency: { kind: 'ram', mmapPath: '/tmp/rows' } }, 128, DEFAULTS],
    [{ adjacency: { kind: 'mmap', mmapPath: '/tmp/rows' } }, 128, { ...DEFAULTS, mmapPath: '/tmp/rows' }],
    // A u32 read as Node-API reads it: -1 wraps, a fraction truncates.
    [{ vamana: { ...vamana, maxDegree: -1, searchListSize: 7.9 } }, 128,
      { ...DEFAULTS, ...vamana, alpha: Math.fround(1.1), maxDegree: 4294967295, searchListSize: 7 }],
  ];
  for (const [dim, m_] of [[128, 16], [384, 48], [100, 10], [63, 9], [8, 1], [13, 1], [17, 17], [15, 3]]) {
    cases.push([undefined, dim, { ...DEFAULTS, pq: { ...DEFAULTS.pq, m: m_ } }]);
  }
  for (const [config, dim, want] of cases) {
    assert.deepEqual(m.probeDiskAnnBuildOptions(config, dim), want, `${JSON.stringify(config, (k, v) => (typeof v === 'bigint' ? `${v}n` : v))} dim ${dim}`);
  }
});

test('reading refusals: missing keys, mistyped values, nested suffixes', () => {
  const u32 = (k) => `Failed to convert napi value ${k} into rust type \`u32\``;
  const str = (d) => `Failed to convert napi value ${d}into rust type \`String\``;
  const bool = 'Failed to convert napi value into rust type `bool`';
  const f64 = (k) => `Failed to convert napi value ${k} into rust type \`f64\``;
  const V = ' on DiskAnnConfig.vamana';
  const P = ' on DiskAnnConfig.pq';
  const A = ' on DiskAnnConfig.adjacency';
  const cases = [
    [{ vamana: { maxDegree: 32 } }, 'InvalidArg', 'Missing field `searchListSize`' + V],
    [{ vamana: { ...vamana, alpha: undefined } }, 'InvalidArg', 'Missing field `alpha`' + V],
    [{ vamana: { ...vamana, parallelBatch: undefined } }, 'InvalidArg', 'Missing field `parallelBatch`' + V],
    [{ vamana: { ...vamana, maxDegree: 'x' } }, 'NumberExpected', `${u32('String')} on DiskAnnVamanaConfig.maxDegree` + V],
    [{ vamana: { ...vamana, alpha: '1' } }, 'NumberExpected', `${f64('String')} on DiskAnnVamanaConfig.alpha` + V],
    [{ vamana: { ...vamana, seed: 5 } }, 'BigintExpected', ' on DiskAnnVamanaConfig.seed' + V],
    [{ vamana: { ...vamana, parallel: null } }, 'BooleanExpected', `${bool} on DiskAnnVamanaConfig.parallel` + V],
    [{ pq: { m: 0 } }, 'InvalidArg', 'Missing field `ksub`' + P],
    [{ pq: { ...pq, trainingSample: null } }, 'NumberExpected', `${u32('Null')} on DiskAnnPqConfig.trainingSample` + P],
    [{ adjacency: {} }, 'InvalidArg', 'Missing field `kind`' + A],
    [{ adjacency: { kind: 5 } }, 'StringExpected', `${str('Number 5 ')} on DiskAnnAdjacencyBackend.kind` + A],
    [{ adjacency: { kind: 'mmap', mmapPath: null } }, 'StringExpected', `${str('Null ')} on DiskAnnAdjacencyBackend.mmapPath` + A],
    [{ mode: null }, 'StringExpected', `${str('Null ')} on DiskAnnConfig.mode`],
    // The first failure ends the read: vamana is read before mode.
    [{ mode: null, vamana: {} }, 'InvalidArg', 'Missing field `maxDegree`' + V],
    // Reading succeeded; resolving refuses (GenericFailure), in order.
    [{ vamana: { ...vamana, seed: -1n }, mode: 'Hybrid' }, 'GenericFailure', 'BigInt must be non-negative'],
    [{ mode: 'Hybrid', adjacency: { kind: 'disk' } }, 'GenericFailure',
      "unknown DiskANN mode 'Hybrid' (expected 'in-memory', 'hybrid', or 'on-disk')"],
    [{ adjacency: { kind: 'disk' } }, 'GenericFailure', "unknown adjacency backend 'disk' (expected 'ram' or 'mmap')"],
    [{ mode: 'hybrid', adjacency: { kind: 'mmap' } }, 'GenericFailure', "adjacency.mmap_path required when kind='mmap'"],
  ];
  for (const [config, code, message] of cases) throwsWith(() => m.probeDiskAnnBuildOptions(config, 128), code, message);
  // A nested null has no properties to read: its first key fails.
  throwsWith(() => m.probeDiskAnnBuildOptions({ vamana: null }, 128), 'ObjectExpected',
    'Failed to get property with field `maxDegree` on DiskAnnVamanaConfig.maxDegree' + V);
});

test('reading order of the keys', () => {
  const seen = [];
  const watched = (name, object) =>
    new Proxy(object, {
      get(target, key) {
        seen.push(`${name}.${String(key)}`);
        return target[key];
      },
    });
  const config = watched('config', {
    mode: 'hybrid',
    adjacency: watched('adjacency', { mmapPath: '/tmp/rows', kind: 'mmap' }),
    pq: watched('pq', { trainingSample: 0, iterations: 1, ksub: 2, m: 0 }),
    vamana: watched('vamana', { parallelBatch: 1, parallel: true, seed: 1n, alpha: 1, searchListSize: 1, maxDegree: 1 }),
  });
  m.probeDiskAnnBuildOptions(config, 16);
  assert.deepEqual(seen, [
    'config.vamana',
    'vamana.maxDegree', 'vamana.searchListSize', 'vamana.alpha', 'vamana.seed', 'vamana.parallel', 'vamana.parallelBatch',
    'config.pq', 'pq.m', 'pq.ksub', 'pq.iterations', 'pq.trainingSample',
    'config.adjacency', 'adjacency.kind', 'adjacency.mmapPath',
    'config.mode',
  ]);
});

test('parse_mode: exact, case-sensitive texts', () => {
  assert.equal(m.probeDiskAnnParseMode(undefined), MODE.auto);
  assert.equal(m.probeDiskAnnParseMode('in-memory'), MODE.inMemory);
  assert.equal(m.probeDiskAnnParseMode('hybrid'), MODE.hybrid);
  assert.equal(m.probeDiskAnnParseMode('on-disk'), MODE.onDisk);
  for (const text of ['Hybrid', '', 'on_disk']) {
    throwsWith(() => m.probeDiskAnnParseMode(text), 'GenericFailure',
      `unknown DiskANN mode '${text}' (expected 'in-memory', 'hybrid', or 'on-disk')`);
  }
});
