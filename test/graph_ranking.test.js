'use strict';
// NativeGraphAdjacencyIndex: pageRank, topByDegree, connectedComponents and
// the relationship statistics, through the class surface.
const test = require('node:test');
const assert = require('node:assert/strict');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');

const { NativeGraphAdjacencyIndex: Graph } = engine;

function graph(edges) {
  const g = new Graph({});
  edges.forEach(([s, t, type = 'relatedTo'], i) =>
    g.addVerbWithEndpoints(`v${i}`, BigInt(s), BigInt(t), type, '', 0n));
  return g;
}

const ints = (buf) => Array.from({ length: buf.length / 8 }, (_, i) => buf.readBigUInt64LE(8 * i));
const doubles = (buf) => Array.from({ length: buf.length / 8 }, (_, i) => buf.readDoubleLE(8 * i));
const u32s = (buf) => Array.from({ length: buf.length / 4 }, (_, i) => buf.readUInt32LE(4 * i));

test('pageRank: chain, split, seeds and result shape', () => {
  const chain = graph([[1, 2], [2, 3]]);
  const r = chain.pageRank({});
  assert.deepEqual(Object.keys(r), ['nodeInts', 'scores']);
  assert.ok(Buffer.isBuffer(r.nodeInts) && Buffer.isBuffer(r.scores));
  assert.deepEqual(ints(r.nodeInts), [3n, 2n, 1n]);
  const s = doubles(r.scores);
  assert.ok(Math.abs(s[0] + s[1] + s[2] - 1) < 1e-9);

  const zero = chain.pageRank({ maxIterations: 0, topK: 2 }, null);
  assert.deepEqual(ints(zero.nodeInts), [1n, 2n]);
  assert.deepEqual(doubles(zero.scores), [1 / 3, 1 / 3]);
  assert.equal(chain.pageRank({ topK: 0 }).nodeInts.length, 0);

  const nan = chain.pageRank({ damping: NaN });
  assert.deepEqual(ints(nan.nodeInts), [1n, 2n, 3n]);
  assert.ok(doubles(nan.scores).every(Number.isNaN));

  // Seeds: duplicates once, lonely seeds at 1/n in ascending order; an
  // opaque set wins over an invalid seeds array.
  const lonely = chain.pageRank({ seeds: [9n, 7n, 9n] });
  assert.deepEqual(ints(lonely.nodeInts), [7n, 9n]);
  const opaque = engine.opaqueIdSetFromInts([2n], 'U32');
  const scoped = chain.pageRank({ seeds: [-1n], seedsOpaque: opaque, scopeDepth: 0 });
  assert.deepEqual(ints(scoped.nodeInts), [2n]);
  const whole = chain.pageRank({ seeds: [] });
  assert.equal(ints(whole.nodeInts).length, 3);
});

test('pageRank: option and argument errors', () => {
  const g = graph([[1, 2]]);
  const cases = [
    [{ damping: null }, 'NumberExpected', ' on NativePageRankOptions.damping'],
    [{ damping: '0.5' }, 'NumberExpected', ' on NativePageRankOptions.damping'],
    [{ undirected: 1 }, 'BooleanExpected', ' on NativePageRankOptions.undirected'],
    [{ topK: 'x' }, 'NumberExpected', ' on NativePageRankOptions.topK'],
    [{ seeds: [1] }, 'BigintExpected', ' on NativePageRankOptions.seeds'],
    [{ seedsOpaque: 'x' }, 'InvalidArg', ' on NativePageRankOptions.seedsOpaque'],
    [{ seeds: 5 }, 'InvalidArg', ' on NativePageRankOptions.seeds'],
    [{ scopeDepth: null }, 'NumberExpected', ' on NativePageRankOptions.scopeDepth'],
  ];
  for (const [options, code, suffix] of cases) {
    let caught;
    try { g.pageRank(options); } catch (e) { caught = e; }
    assert.ok(caught instanceof Error, JSON.stringify(options));
    assert.ok(caught.message.endsWith(suffix), `${caught.message} / ${suffix}`);
    assert.equal(caught.code, code);
  }
  throwsWith(() => g.pageRank({ seeds: [-3n] }), 'GenericFailure',
    'graph_adjacency: seed cannot be negative');
  throwsWith(() => g.pageRank({ seeds: [1n << 64n] }), 'GenericFailure',
    'graph_adjacency: seed exceeds u64 range');
  throwsWith(() => g.pageRank({}, -1n), 'GenericFailure',
    'graph_adjacency: generation cannot be negative');
  let caught;
  try { g.pageRank({ seedsOpaque: Buffer.from([1, 2, 3]) }); } catch (e) { caught = e; }
  assert.match(caught.message, /^BufferFormatMismatch: OpaqueIdSet/);
});

test('topByDegree: directions, ties and the required topK', () => {
  const g = graph([[1, 2], [1, 3], [2, 3]]);
  const cases = [
    ['out', [1n, 2n, 3n], [2, 1, 0]],
    [undefined, [1n, 2n, 3n], [2, 1, 0]],
    ['OUT', [1n, 2n, 3n], [2, 1, 0]],
    ['In', [1n, 2n, 3n], [2, 1, 0]],
    ['in', [3n, 2n, 1n], [2, 1, 0]],
    ['both', [1n, 2n, 3n], [2, 2, 2]],
  ];
  for (const [direction, nodes, scores] of cases) {
    const r = g.topByDegree({ direction, topK: 5 });
    assert.deepEqual(ints(r.nodeInts), nodes, String(direction));
    assert.deepEqual(doubles(r.scores), scores, String(direction));
  }
  throwsWith(() => g.topByDegree({}), 'InvalidArg', 'Missing field `topK`');
  throwsWith(() => g.topByDegree({ direction: 1, topK: 1 }), 'StringExpected',
    'Failed to convert napi value Number 1 into rust type `String` on NativeTopByDegreeOptions.direction');
  assert.equal(g.topByDegree({ topK: 0 }).scores.length, 0);
});

test('connectedComponents: weak and strong, seeds, empty', () => {
  const g = graph([[1, 2], [3, 4]]);
  const weak = g.connectedComponents({});
  assert.deepEqual(Object.keys(weak), ['nodeInts', 'componentIds', 'componentCount']);
  assert.deepEqual(ints(weak.nodeInts), [1n, 2n, 3n, 4n]);
  assert.deepEqual(u32s(weak.componentIds), [0, 0, 1, 1]);
  assert.equal(weak.componentCount, 2);
  const strong = g.connectedComponents({ mode: 'strong' });
  assert.deepEqual(u32s(strong.componentIds), [1, 0, 3, 2]);
  assert.equal(strong.componentCount, 4);
  assert.equal(g.connectedComponents({ mode: 'Strong' }).componentCount, 2);
  const seeds = g.connectedComponents({ seeds: [30n, 10n] });
  assert.deepEqual(ints(seeds.nodeInts), [10n, 30n]);
  assert.deepEqual(u32s(seeds.componentIds), [0, 1]);
  const empty = new Graph({}).connectedComponents({ mode: 'strong' });
  assert.deepEqual([empty.nodeInts.length, empty.componentIds.length, empty.componentCount], [0, 0, 0]);
  throwsWith(() => g.connectedComponents({ mode: null }), 'StringExpected',
    'Failed to convert napi value Null into rust type `String` on NativeComponentsOptions.mode');
});

test('relationship statistics', () => {
  const fresh = new Graph({});
  assert.equal(fresh.getAllRelationshipCountsJson(), '{}');
  assert.equal(fresh.getRelationshipStatsJson(),
    '{"relationshipsByType":{},"totalNodes":0,"totalRelationships":0,' +
    '"uniqueSourceNodes":0,"uniqueTargetNodes":0}');
  const g = graph([[1, 2], [2, 3], [3, 4, 'causes']]);
  g.addVerbWithEndpoints('sub', 5n, 6n, 'relatedTo', 'kin', 0n);
  assert.equal(g.getAllRelationshipCountsJson(), '{"causes":1,"relatedTo":3}');
  assert.equal(g.getRelationshipStatsJson(),
    '{"relationshipsByType":{"causes":1,"relatedTo":3},"totalNodes":4,' +
    '"totalRelationships":4,"uniqueSourceNodes":4,"uniqueTargetNodes":4}');
  assert.deepEqual([g.getRelationshipCountByType('relatedTo'), g.getRelationshipCountByType('RelatedTo'),
    g.getRelationshipCountByTypeBig('causes')], [3, 0, 1n]);
  assert.deepEqual([g.getRelationshipCountByIndex(3), g.getRelationshipCountByIndex(127)], [3n, 0n]);
  assert.deepEqual([g.getRelationshipSubtypeCount(3, 'kin'), g.getRelationshipSubtypeCount(3, 'none'),
    g.getRelationshipSubtypeCount(200, 'kin')], [1n, 0n, 0n]);
  assert.deepEqual([g.listVerbSubtypes(3), g.listVerbSubtypes(127), g.listVerbSubtypes(0)], [['kin'], [], []]);
});
