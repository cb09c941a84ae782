'use strict';
// NativeGraphAdjacencyIndex: graph cursors, resume tokens and shadow
// generations, as JavaScript sees them.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');

const { NativeGraphAdjacencyIndex: Graph, opaqueIdSetFromInts } = engine;
const { uuid, u64s, u16s } = require('./support/graph');
// [source, target, verb, type] per record of a batch.
const records = (batch) => {
  const s = u64s(batch.subgraph.edgeSources);
  const t = u64s(batch.subgraph.edgeTargets);
  const v = u64s(batch.subgraph.edgeVerbInts);
  const y = u16s(batch.subgraph.edgeTypes);
  return s.map((x, i) => [x, t[i], v.length ? v[i] : null, y[i]]);
};

// 1 -> 2 (verb 0), 2 -> 1 (verb 1, type 7), 2 -> 3 (verb 2)
function smallGraph() {
  const g = new Graph({});
  g.addVerbWithEndpointsByIndex(uuid(0), 1n, 2n, 3, '', 1n);
  g.addVerbWithEndpointsByIndex(uuid(1), 2n, 1n, 7, '', 1n);
  g.addVerbWithEndpointsByIndex(uuid(2), 2n, 3n, 3, '', 1n);
  return g;
}

test('cursor batches: shape, tokens, resume and close', () => {
  const g = smallGraph();
  const h = g.graphCursorOpen({ projection: 'full' });
  assert.equal(h, 'gcur-0');
  const first = g.graphCursorNext(h, 2);
  assert.deepEqual(Object.keys(first), ['subgraph', 'cursor', 'done']);
  assert.deepEqual(Object.keys(first.subgraph),
    ['nodes', 'nodeDepth', 'edgeSources', 'edgeTargets', 'edgeVerbInts', 'edgeTypes', 'truncated']);
  assert.deepEqual(records(first), [[1n, 2n, 0n, 3], [2n, 1n, 1n, 7]]);
  assert.deepEqual(u64s(first.subgraph.nodes), [1n, 2n]);
  assert.equal(first.subgraph.nodeDepth.length, 0);
  assert.equal(first.subgraph.truncated, false);
  assert.match(first.cursor, /^4743555201[0-9a-f]{50}$/);
  assert.equal(first.done, false);

  // A new handle from the token returns what the next batch returns.
  const resumed = g.graphCursorOpen({ cursor: first.cursor, projection: 'full', generation: 3n });
  assert.equal(resumed, 'gcur-1');
  const last = g.graphCursorNext(h, 2);
  assert.deepEqual(g.graphCursorNext(resumed, 2), last);
  assert.deepEqual(records(last), [[2n, 3n, 2n, 3]]);
  assert.deepEqual(Object.keys(last), ['subgraph', 'done']);
  assert.equal(last.done, true);
  assert.deepEqual(records(g.graphCursorNext(h, 2)), []);

  // No projection: no verb ints; maxRows 0 reads one record.
  const bare = g.graphCursorOpen({ projection: 'ids' });
  const one = g.graphCursorNext(bare, 0);
  assert.equal(one.subgraph.edgeVerbInts.length, 0);
  assert.equal(u64s(one.subgraph.edgeSources).length, 1);

  assert.equal(g.graphCursorClose(h), undefined);
  assert.equal(g.graphCursorClose(h), undefined);
  throwsWith(() => g.graphCursorNext(h, 1), 'GenericFailure',
    "graphCursorNext: unknown cursor handle 'gcur-0' (already closed, or never opened)");
});

test('seeded cursors by array and opaque set', () => {
  const g = smallGraph();
  const walk = (options) => {
    const h = g.graphCursorOpen({ projection: 'full', ...options });
    const out = [];
    for (;;) {
      const b = g.graphCursorNext(h, 1);
      out.push(...records(b));
      if (b.done) return out;
    }
  };
  // Seeds 2 and 1 both touch verbs 0 and 1: each comes once.
  assert.deepEqual(walk({ seeds: [2n, 1n, 2n] }),
    [[1n, 2n, 0n, 3], [2n, 1n, 1n, 7], [2n, 3n, 2n, 3]]);
  assert.deepEqual(walk({ seedsOpaque: opaqueIdSetFromInts([2n], 'U32'), seeds: [-1n], direction: 'in' }),
    [[1n, 2n, 0n, 3]]);
  assert.deepEqual(walk({ seeds: [2n], direction: 'out' }), [[2n, 1n, 1n, 7], [2n, 3n, 2n, 3]]);
  assert.deepEqual(walk({ seedsOpaque: opaqueIdSetFromInts([], 'U32') }), []);
  assert.equal(walk({ seeds: [] }).length, 3);  // an empty array scans
});

test('cursor open refusals', () => {
  const g = smallGraph();
  const token = g.graphCursorNext(g.graphCursorOpen({}), 1).cursor;
  const seeded = g.graphCursorNext(g.graphCursorOpen({ seeds: [1n, 2n] }), 1).cursor;
  const prefix = 'graphCursorOpen: cursor resume token ';
  const cases = [
    [{ direction: 5 }, 'StringExpected',
      'Failed to convert napi value Number 5 into rust type `String` on GraphCursorOpenOptions.direction'],
    [{ projection: null }, 'StringExpected',
      'Failed to convert napi value Null into rust type `String` on GraphCursorOpenOptions.projection'],
    [{ seeds: [1] }, 'BigintExpected', ' on GraphCursorOpenOptions.seeds'],
    [{ generation: 5 }, 'BigintExpected', ' on GraphCursorOpenOptions.generation'],
    [{ seeds: [-1n] }, 'GenericFailure', 'graph_adjacency: seed cannot be negative'],
    [{ generation: 2n ** 64n }, 'GenericFailure', 'graph_adjacency: generation exceeds u64 range'],
    [{ seedsOpaque: Buffer.from([1, 2, 3]) }, 'GenericFailure',
      'BufferFormatMismatch: OpaqueIdSet is 3 bytes, shorter than the 8-byte header'],
    [{ cursor: token.slice(1) }, 'GenericFailure', `${prefix}is not valid hex`],
    [{ cursor: `${token.slice(0, 58)}zz` }, 'GenericFailure', `${prefix}is not valid hex`],
    [{ cursor: token.slice(2) }, 'GenericFailure', `${prefix}has wrong length (29 != 30)`],
    [{ cursor: '' }, 'GenericFailure', `${prefix}has wrong length (0 != 30)`],
    [{ cursor: `00${token.slice(2)}` }, 'GenericFailure', `${prefix}has a foreign/corrupt magic`],
    [{ cursor: `${token.slice(0, 8)}02${token.slice(10)}` }, 'GenericFailure',
      `${prefix}version 2 unsupported (expected 1)`],
    [{ cursor: seeded }, 'GenericFailure',
      'graphCursorOpen: resume token is for a seeded cursor but no seeds were supplied'],
  ];
  for (const [options, code, message] of cases) throwsWith(() => g.graphCursorOpen(options), code, message);
  // A token wins over the generation option, which is then not range-checked;
  // a whole-graph token ignores the seed fields.
  assert.equal(typeof g.graphCursorOpen({ cursor: token.toUpperCase(), generation: -5n }), 'string');
  const scan = g.graphCursorOpen({ cursor: token, seeds: [-1n], seedsOpaque: Buffer.from([1]) });
  assert.deepEqual(records(g.graphCursorNext(scan, 5)).map((r) => r[0]), [2n, 2n]);
  throwsWith(() => g.graphCursorNext('gcur-0'), 'NumberExpected',
    'Failed to convert napi value Undefined into rust type `u32`');
  // An as-of generation the in-memory store cannot answer drops the cursor.
  const old = g.graphCursorOpen({ generation: 1n });
  assert.throws(() => g.graphCursorNext(old, 5),
    (e) => e.code === 'GenericFailure' && e.message.startsWith('verb-endpoints store: '));
  assert.throws(() => g.graphCursorNext(old, 5), /unknown cursor handle/);
});

test('shadow generation: pages, stats, swap with cursors, abort reason', () => {
  const g = smallGraph();
  throwsWith(() => g.applyCanonicalPageToShadow([], [], [], [], [], 1n), 'GenericFailure',
    'applyCanonicalPageToShadow: no shadow generation is open — call beginShadowGeneration() first');
  throwsWith(() => g.swapShadowGeneration(), 'GenericFailure',
    'swapShadowGeneration: no shadow generation is open');
  const idle = g.shadowStats();
  assert.deepEqual(Object.keys(idle), ['active', 'verbIdCount', 'memTableEntries', 'needsFlush',
    'membershipBytes', 'typeUnionBytes', 'subtypeBucketBytes', 'subtypeCountBytes',
    'typeCountBytes', 'memTableBytes', 'totalBytes']);
  assert.equal(idle.active, false);
  assert.equal(idle.totalBytes, 0n);

  assert.equal(g.beginShadowGeneration(), undefined);
  throwsWith(() => g.beginShadowGeneration(), 'GenericFailure',
    'beginShadowGeneration: a shadow generation is already open — abort it before starting another, or the two builds would each see a partial write stream');
  // Malformed pages write nothing.
  throwsWith(() => g.applyCanonicalPageToShadow([uuid(5)], [1n], [2n], [3], [], 1n), 'GenericFailure',
    'applyCanonicalPageToShadow: column lengths disagree — verbIds=1, sourceInts=1, targetInts=1, verbTypeIndices=1, subtypes=0');
  throwsWith(() => g.applyCanonicalPageToShadow([uuid(5), uuid(6)], [1n, -1n], [2n, 2n], [3, 3], ['', ''], 1n),
    'GenericFailure', 'graph_adjacency: sourceInts[1] cannot be negative');
  throwsWith(() => g.applyCanonicalPageToShadow([uuid(5)], [1n], [2n], [127], [''], 1n), 'GenericFailure',
    'applyCanonicalPageToShadow: verbTypeIndices[0] = 127 out of range (< 127)');
  throwsWith(() => g.applyCanonicalPageToShadow([uuid(5)], [1], [2n], [3], [''], 1n), 'BigintExpected', '');
  assert.equal(g.verbEndpointsCount(), 3n);
  assert.equal(g.shadowMemTableIsEmpty('verbs-source'), true);

  const applied = g.applyCanonicalPageToShadow([uuid(0), uuid(5)], [1n, 8n], [2n, 9n], [3, 4], ['', 'x'], 2n);
  assert.deepEqual(applied, { applied: 2, endpointsWritten: 1, needsFlush: false });
  assert.equal(g.trackCanonicalPageInShadow([uuid(6)], [3], ['']), 1);
  assert.equal(g.removeVerbsFromShadow([uuid(6), uuid(99)]), 1);
  assert.equal(g.shadowMemTableIsEmpty('verbs-source'), false);
  throwsWith(() => g.shadowMemTableIsEmpty('Source'), 'GenericFailure', 'shadowMemTableIsEmpty: unknown tree: Source');
  assert.equal(g.shadowStats().verbIdCount, 2n);
  assert.equal(g.servingGenerationStats().verbIdCount, 3n);
  assert.equal(g.currentGeneration(), 3n);

  // An unfinished cursor keeps reading the generation it was reading.
  const reader = g.graphCursorOpen({});
  g.graphCursorNext(reader, 1);
  const swapped = g.swapShadowGeneration(null);
  assert.deepEqual(Object.keys(swapped), ['readGeneration', 'serving', 'keptServingTrees', 'retainedGenerations']);
  assert.equal(swapped.readGeneration, 4n);
  assert.equal(swapped.keptServingTrees, false);
  assert.equal(swapped.retainedGenerations, 1);
  assert.equal(swapped.serving.verbIdCount, 2n);
  assert.equal('abortReason' in swapped.serving, false);
  assert.equal(g.retainedGenerationCount(), 1);
  assert.deepEqual(records(g.graphCursorNext(reader, 10)).map((r) => r[0]), [2n, 2n]);
  g.graphCursorClose(reader);
  assert.equal(g.retainedGenerationCount(), 0);
  const fresh = g.graphCursorOpen({});
  assert.deepEqual(records(g.graphCursorNext(fresh, 10)).map((r) => [r[0], r[1]]), [[1n, 2n], [8n, 9n]]);

  // The replay door drops an open shadow with a reason.
  g.beginShadowGeneration();
  g.trackVerbId(uuid(7), 'relatedTo');
  const reason = g.shadowStats().abortReason;
  assert.match(reason, /^the pre-D3 serving replay door/);
  throwsWith(() => g.swapShadowGeneration(true), 'GenericFailure',
    `swapShadowGeneration: no shadow generation is open — the in-flight build was ABORTED earlier: ${reason}`);
  assert.equal(g.takeShadowAbortReason(), reason);
  assert.equal(g.takeShadowAbortReason(), null);
  assert.equal(g.abortShadowGeneration(), false);
  g.beginShadowGeneration();
  assert.equal(g.abortShadowGeneration(), true);
  assert.equal(g.shadowStats().active, false);
  throwsWith(() => g.swapShadowGeneration(5), 'BooleanExpected',
    'Failed to convert napi value into rust type `bool`');
});

test('shadow table forms', () => {
  const g = smallGraph();
  const none = ': no shadow generation is open — call beginShadowGeneration() first';
  for (const [name, call] of [
    ['flushShadowTreeToBinary', () => g.flushShadowTreeToBinary('edges')],
    ['registerShadowMmapSstable', () => g.registerShadowMmapSstable('edges', 'id', 0, '/nowhere')],
    ['getShadowManifestJson', () => g.getShadowManifestJson('edges')],
    ['getShadowManifestSstableIds', () => g.getShadowManifestSstableIds('edges')],
    ['purgeUnresidentShadowManifestEntries', () => g.purgeUnresidentShadowManifestEntries('edges')],
  ]) {
    throwsWith(call, 'GenericFailure', name + none);
    g.beginShadowGeneration();
    throwsWith(call, 'GenericFailure', `${name}: unknown tree: edges`);
    g.abortShadowGeneration();
  }
  g.beginShadowGeneration();
  assert.equal(g.flushShadowTreeToBinary('target'), null);
  g.applyCanonicalPageToShadow([uuid(9)], [4n], [5n], [3], [''], 1n);
  const flushed = g.flushShadowTreeToBinary('target');
  assert.deepEqual(Object.keys(flushed), ['treeName', 'sstableId', 'data', 'level', 'entryCount', 'valueCount']);
  assert.deepEqual(g.getShadowManifestSstableIds('target'), [flushed.sstableId]);
  assert.deepEqual(g.getManifestSstableIds('target'), []);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-gcur-'));
  try {
    const file = path.join(dir, 't.bssu');
    fs.writeFileSync(file, flushed.data);
    g.registerShadowMmapSstable('target', flushed.sstableId, 0, file);
    assert.deepEqual(g.purgeUnresidentShadowManifestEntries('target'), []);
    assert.equal(JSON.parse(g.getShadowManifestJson('target')).sstables[flushed.sstableId], 0);
    // After the swap the shadow's tables serve.
    g.swapShadowGeneration();
    assert.deepEqual(g.getManifestSstableIds('target'), [flushed.sstableId]);
    assert.deepEqual(g.getNeighbors(5n, 'in'), [4n]);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
