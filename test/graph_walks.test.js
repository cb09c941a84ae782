'use strict';
// NativeGraphAdjacencyIndex: neighbour and verb-id reads, traversal,
// shortest path and sampling, as JavaScript sees them.
const test = require('node:test');
const assert = require('node:assert/strict');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');

const { NativeGraphAdjacencyIndex: Graph, opaqueIdSetFromInts } = engine;
const { uuid, u64s, u16s } = require('./support/graph');

// 1 -> 2 (verb 0), 1 -> 3 (verb 1, type 7 subtype "x"), 3 -> 1 (verb 2),
// 2 -> 4 (verb 3)
function smallGraph() {
  const g = new Graph({});
  g.addVerbWithEndpointsByIndex(uuid(0), 1n, 2n, 3, '', 1n);
  g.addVerbWithEndpointsByIndex(uuid(1), 1n, 3n, 7, 'x', 1n);
  g.addVerbWithEndpointsByIndex(uuid(2), 3n, 1n, 3, '', 1n);
  g.addVerbWithEndpointsByIndex(uuid(3), 2n, 4n, 3, '', 1n);
  return g;
}

test('point reads: neighbours, verb ids, windows, subtype filters', () => {
  const g = smallGraph();
  const cases = [
    [() => g.getNeighbors(1n, 'out'), [2n, 3n]],
    [() => g.getNeighbors(1n, 'in'), [3n]],
    [() => g.getNeighbors(1n, 'both'), [2n, 3n]],
    [() => g.getNeighbors(1n, 'both', 1), [2n]],
    [() => g.getNeighbors(1n, 'both', null, 1), [3n]],
    [() => g.getNeighbors(1n, 'both', undefined, 0), [2n, 3n]],
    [() => g.getNeighbors(1n, 'both', 0), []],
    [() => g.getVerbIdsBySource(1n), [0n, 1n]],
    [() => g.getVerbIdsBySource(1n, 5, 1), [1n]],
    [() => g.getVerbIdsByTarget(1n), [2n]],
    [() => g.getVerbIdsBySourceWithSubtype(1n, 7), [1n]],
    [() => g.getVerbIdsBySourceWithSubtype(1n, 200, null), [0n, 1n]],
    [() => g.getVerbIdsBySourceWithSubtype(1n, null, 'x'), [1n]],
    [() => g.getVerbIdsByTargetWithSubtype(3n, 7, 'x', 1, 0), [1n]],
    [() => g.findConnectedSubtype(1n, 7, undefined, 3), [3n]],
    [() => g.findConnectedSubtype(1n, 127, undefined, 3), []],
  ];
  for (const [call, want] of cases) assert.deepEqual(call(), want, call.toString());
});

// Lists up to 1024 ints are built through one kept scratch array, longer
// ones another way: each list comes back whole and in order on both sides
// of that bound, from the memtable and flushed tables together, and an
// Array handed out earlier keeps its values after later calls reuse the
// scratch.
test('neighbour lists of every length are whole and stay as returned', () => {
  const g = new Graph({});
  const trees = g.treeNames();
  const lengths = { 1: 1, 2: 4, 3: 1024, 4: 1025 };
  const want = {};
  let verb = 0;
  for (let pass = 0; pass < 2; pass++) {
    for (const [node, n] of Object.entries(lengths)) {
      const source = BigInt(node);
      want[node] ??= [];
      // Half of each list before the flush, half after; ints past 2^32 on
      // node 2 keep its tables in the wide form.
      for (let i = pass; i < n; i += 2) {
        const target = node === '2' ? (1n << 40n) + BigInt(i) : 10n + BigInt(i) * 3n;
        g.addVerbWithEndpointsByIndex(uuid(verb++), source, target, 0, '', 1n);
        want[node].push(target);
      }
    }
    if (pass === 0) for (const t of trees) g.flushTreeToBinary(t);
  }
  const held = {};
  for (const node of Object.keys(lengths)) {
    const expected = want[node].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
    held[node] = g.getNeighbors(BigInt(node), 'out');
    assert.deepEqual(held[node], expected, `node ${node}`);
    assert.deepEqual(g.getNeighbors(BigInt(node), 'out', 2, 1), expected.slice(1, 3));
  }
  for (const node of Object.keys(lengths))
    assert.deepEqual(held[node], want[node], `node ${node} after later calls`);
});

test('argument conversion of the reads and walks', () => {
  const g = smallGraph();
  const bigints = [
    ['id', (v) => g.getNeighbors(v, 'both')],
    ['sourceInt', (v) => g.getVerbIdsBySource(v)],
    ['targetInt', (v) => g.getVerbIdsByTargetWithSubtype(v)],
    ['sourceInt', (v) => g.findConnectedSubtype(v, 3, null, 1)],
    ['seed', (v) => g.traverse([1n, v], { direction: 'out', depth: 1 })],
    ['generation', (v) => g.traverse([1n], { direction: 'out', depth: 1 }, v)],
    ['fromInt', (v) => g.shortestPath(v, 1n, {})],
    ['toInt', (v) => g.shortestPath(1n, v, {})],
    ['seed', (v) => g.neighborhoodSample([v], null, { depth: 1, fanout: 1 })],
  ];
  for (const [name, call] of bigints) {
    throwsWith(() => call(-1n), 'GenericFailure', `graph_adjacency: ${name} cannot be negative`);
    throwsWith(() => call(2n ** 64n), 'GenericFailure', `graph_adjacency: ${name} exceeds u64 range`);
  }
  const u32 = (kind) => `Failed to convert napi value ${kind} into rust type \`u32\``;
  const opts = [
    [() => g.traverse([1n], { depth: 1 }), 'InvalidArg', 'Missing field `direction`'],
    [() => g.traverse([1n], { direction: 'out' }), 'InvalidArg', 'Missing field `depth`'],
    [() => g.traverse([1n], { direction: 'out', depth: 1, maxNodes: null }), 'NumberExpected',
      `${u32('Null')} on TraverseOptions.maxNodes`],
    [() => g.neighborhoodSample([1n], null, { fanout: 1 }), 'InvalidArg', 'Missing field `depth`'],
    [() => g.neighborhoodSample([1n], null, { depth: 1 }), 'InvalidArg', 'Missing field `fanout`'],
    [() => g.shortestPath(1n, 2n, { maxDepth: 'x' }), 'NumberExpected',
      `${u32('String')} on NativeShortestPathOptions.maxDepth`],
    // ranges are checked after the options and the generation
    [() => g.shortestPath(-1n, 2n, { maxDepth: 'x' }), 'NumberExpected',
      `${u32('String')} on NativeShortestPathOptions.maxDepth`],
    [() => g.shortestPath(-1n, 2n, {}, -1n), 'GenericFailure', 'graph_adjacency: generation cannot be negative'],
  ];
  for (const [call, code, message] of opts) throwsWith(call, code, message);
  throwsWith(() => g.getNeighbors(5, 'out'), 'BigintExpected', '');
});

test('traverse returns little-endian buffers and honours the include flags', () => {
  const g = smallGraph();
  const r = g.traverse([1n], { direction: 'out', depth: 2 });
  assert.deepEqual(u64s(r.nodes), [1n, 2n, 3n, 4n]);
  assert.deepEqual([...r.nodeDepth], [0, 1, 1, 2]);
  // level 2 expands 2 before 3
  assert.deepEqual(u64s(r.edgeSources), [1n, 1n, 2n, 3n]);
  assert.deepEqual(u64s(r.edgeTargets), [2n, 3n, 4n, 1n]);
  assert.deepEqual(u64s(r.edgeVerbInts), [0n, 1n, 3n, 2n]);
  assert.deepEqual(u16s(r.edgeTypes), [3, 7, 3, 3]);
  assert.equal(r.truncated, false);
  const lean = g.traverse([1n], { direction: 'out', depth: 2, includeEdges: false, includeDepth: false });
  assert.deepEqual([lean.nodeDepth.length, lean.edgeSources.length, lean.edgeTypes.length], [0, 0, 0]);
  assert.deepEqual(u64s(lean.nodes), [1n, 2n, 3n, 4n]);
  const now = g.traverse([1n], { direction: 'out', depth: 2 }, 2n ** 64n - 1n);
  assert.deepEqual(u64s(now.nodes), [1n, 2n, 3n, 4n]);
  assert.throws(() => g.traverse([1n], { direction: 'out', depth: 1 }, 3n),
    (e) => e.message.startsWith('verb-endpoints store: ') && e.code === 'GenericFailure');
});

test('opaque id sets as seeds, and their refusals', () => {
  const g = smallGraph();
  const set = opaqueIdSetFromInts([3n, 1n], 'U32');
  const r = g.traverseFromOpaqueIdSet(set, { direction: 'out', depth: 0 });
  assert.deepEqual(u64s(r.nodes), [1n, 3n]);
  const s = g.neighborhoodSample([], set, { depth: 0, fanout: 1 });
  assert.deepEqual(u64s(s.nodes), [1n, 3n]);
  const damaged = Buffer.concat([set.subarray(0, 8), Buffer.from([1, 2, 3])]);
  const empty = g.traverseFromOpaqueIdSet(damaged, { direction: 'out', depth: 2 });
  assert.deepEqual([empty.nodes.length, empty.edgeVerbInts.length, empty.truncated], [0, 0, false]);
  const refusals = [
    [Buffer.alloc(3), 'BufferFormatMismatch: OpaqueIdSet is 3 bytes, shorter than the 8-byte header'],
    [Buffer.from('XXXX\x01\x00\x00\x00', 'latin1'),
      'BufferFormatMismatch: OpaqueIdSet magic mismatch \u2014 not a tavrin opaque id set (foreign or stale buffer)'],
  ];
  for (const [buf, message] of refusals) {
    throwsWith(() => g.traverseFromOpaqueIdSet(buf, { direction: 'out', depth: 1 }), 'GenericFailure', message);
    throwsWith(() => g.neighborhoodSample([], buf, { depth: 1, fanout: 1 }), 'GenericFailure', message);
  }
});

test('shortest path and sample results', () => {
  const g = smallGraph();
  const p = g.shortestPath(3n, 4n, { direction: 'out' });
  assert.deepEqual([u64s(p.nodeInts), u64s(p.edgeVerbInts), p.cost], [[3n, 1n, 2n, 4n], [2n, 0n, 3n], 3]);
  assert.equal(g.shortestPath(4n, 3n, { direction: 'out' }), null);
  const same = g.shortestPath(4n, 4n, { maxDepth: 0 });
  assert.deepEqual([u64s(same.nodeInts), same.edgeVerbInts.length, same.cost], [[4n], 0, 0]);
  const a = g.neighborhoodSample([9n, 1n, 1n], undefined, { depth: 2, fanout: 1, seed: 5 });
  const b = g.neighborhoodSample([9n, 1n, 1n], undefined, { depth: 2, fanout: 1, seed: 5.7 });
  assert.deepEqual(a, b);
  assert.deepEqual(u64s(a.nodes).slice(0, 2), [1n, 9n]);
  assert.equal(u64s(a.edgeVerbInts).length >= 1, true);
});
