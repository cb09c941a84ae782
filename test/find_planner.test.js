'use strict';
// planFind and validateFindPlan as JavaScript sees them: the result object,
// a plan with a filter, a graph walk and a column order, refusals with the
// common prefix, objects of the wrong class, non-UUID anchors.
const test = require('node:test');
const assert = require('node:assert/strict');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');
const { freshMapper, uuid, uuidText } = require('./support/binary_id_mapper');

const {
  NativeMetadataIndex, NativeBinaryIdMapper, NativeGraphAdjacencyIndex, NativeColumnStore,
  planFind, validateFindPlan,
} = engine;

// Ten entities; 1 links out to 2..6, 6 links to 7. Even ones are "red",
// 4 is private; score = 10 - n for n <= 8.
function fixture() {
  const index = new NativeMetadataIndex();
  const { mapper } = freshMapper(NativeBinaryIdMapper, { idSpace: 'u32' });
  index.setIdMapper(mapper);
  const graph = new NativeGraphAdjacencyIndex({});
  const store = new NativeColumnStore();
  const ids = [null];
  const ints = [null];
  for (let n = 1; n <= 10; n++) {
    const id = uuidText(uuid(n));
    const doc = { color: n % 2 ? 'blue' : 'red' };
    if (n === 4) doc.visibility = 'private';
    index.addToIndex(id, JSON.stringify(doc));
    ids.push(id);
    ints.push(BigInt(mapper.getInt(uuid(n))));
  }
  const link = (a, b) => graph.addVerbWithEndpointsByIndex(uuidText(uuid(1000 + a * 10 + b)), ints[a], ints[b], 0, '', 1n);
  for (const b of [2, 3, 4, 5, 6]) link(1, b);
  link(6, 7);
  for (let n = 1; n <= 8; n++) store.addNumeric('score', 10 - n, ints[n]);
  return { index, graph, store, ids, ints, mapper };
}

const plan = (p) => JSON.stringify(p);

test('one plan: a filter, a graph walk and a column order', () => {
  const { index, graph, store, ids, ints } = fixture();
  const r = planFind(index, graph, store, plan({
    filter: { color: 'red' },
    connected: { from: ids[1], depth: 2, direction: 'out' },
    excludeVisibility: ['private'],
    orderBy: { field: 'score', descending: false },
    limit: 2,
  }));
  // Reached: 2..7; red: 2, 4, 6; not private: 2, 6; by score ascending: 6 (4), 2 (8).
  assert.deepEqual(Object.keys(r), ['ids', 'ints', 'total', 'emptyAt', 'stages', 'neighbours', 'filtered',
    'candidateCount', 'ordered', 'idsMaterialized']);
  assert.deepEqual(r.ids, [ids[6], ids[2]]);
  assert.ok(Buffer.isBuffer(r.ints));
  assert.deepEqual([r.ints.readBigUInt64LE(0), r.ints.readBigUInt64LE(8)], [ints[6], ints[2]]);
  assert.equal(r.emptyAt, 'none');
  assert.deepEqual(r.stages, ['graph', 'filter', 'visibility', 'order']);
  assert.equal(r.neighbours, 6n);
  assert.equal(r.filtered, 3n);
  assert.equal(r.total, 2n);
  assert.equal(r.candidateCount, 2n);
  assert.equal(r.ordered, 2n);
  assert.equal(r.idsMaterialized, 2n);
});

test('pages, empty stages and the remainder by UUID', () => {
  const { index, graph, store, ids } = fixture();
  // Without a graph stage the page is in ascending int order.
  const paged = planFind(index, graph, store, plan({ filter: { color: 'blue' }, limit: 2, offset: 1 }));
  assert.deepEqual(paged.ids, [ids[3], ids[5]]);
  assert.deepEqual(paged.stages, ['filter', 'page']);
  assert.equal(paged.ordered, 0n);
  // Descending; 9 has no score and follows the scored ones.
  const ordered = planFind(index, graph, store, plan({
    filter: { color: 'blue' }, orderBy: { field: 'score', descending: true }, limit: 10,
  }));
  assert.deepEqual(ordered.ids, [ids[1], ids[3], ids[5], ids[7], ids[9]]);
  const empty = planFind(index, graph, store, plan({ filter: { color: 'green' }, limit: 1 }));
  assert.deepEqual(empty.ids, []);
  assert.equal(empty.ints.length, 0);
  assert.equal(empty.emptyAt, 'filter');
  assert.deepEqual(empty.stages, ['filter']);
});

test('anchors that are not mapped UUIDs end the plan at the graph stage', () => {
  const { index, graph, store } = fixture();
  for (const from of ['not-a-uuid', '', uuidText(uuid(99)), 'zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz']) {
    const r = planFind(index, graph, store, plan({ connected: { from, depth: 1, direction: 'both' }, limit: 5 }));
    assert.equal(r.emptyAt, 'graph', from);
    assert.deepEqual(r.stages, ['graph']);
    assert.equal(r.neighbours, 0n);
  }
});

test('refusals carry the prefix and GenericFailure', () => {
  const { index, graph, store, ids } = fixture();
  assert.equal(validateFindPlan(plan({ limit: 1, filter: { a: 1 } })), true);
  throwsWith(() => validateFindPlan(plan({ limit: 0, filter: {} })), 'GenericFailure',
    'findPlan: limit must be ≥ 1 — a find() asking for zero rows is a call-site bug, and answering [] would hide it');
  assert.throws(() => validateFindPlan('{"filter":{"a":1}}'), (e) => e.code === 'GenericFailure' &&
    e.message.startsWith('findPlan: plan JSON is not a FindPlan: ') && e.message.includes('missing field `limit`'));
  const withSubtypes = plan({ connected: { from: ids[1], depth: 1, direction: 'out', subtypes: [] }, limit: 1 });
  assert.equal(validateFindPlan(withSubtypes), true);
  assert.throws(() => planFind(index, graph, store, withSubtypes), (e) => e.code === 'GenericFailure' &&
    e.message.startsWith('findPlan: connected.subtypes is not served by the native planner yet'));
  assert.throws(() => planFind(index, graph, store, plan({ filter: { color: 'red' }, orderBy: { field: 'nope', descending: false }, limit: 1 })),
    (e) => e.code === 'GenericFailure' && e.message.startsWith("findPlan: orderBy 'nope' is not column-store-served"));
  // Not a string: the boundary's conversion error, no prefix.
  assert.throws(() => validateFindPlan(5), (e) => e.code === 'StringExpected' && !e.message.startsWith('findPlan'));
});

test('objects of the wrong class are refused in argument order', () => {
  const { index, graph, store } = fixture();
  const p = plan({ limit: 1, filter: { color: 'red' } });
  const recover = (name) => `Failed to recover \`${name}\` type from napi value`;
  const cases = [
    [[graph, graph, store, p], 'NativeMetadataIndex'],
    [[{}, 1, 2, p], 'NativeMetadataIndex'],
    [[index, index, store, p], 'NativeGraphAdjacencyIndex'],
    [[index, graph, index, p], 'NativeColumnStore'],
    [[index, graph, {}, 5], 'NativeColumnStore'],
  ];
  for (const [args, name] of cases) {
    assert.throws(() => planFind(...args), (e) => e.code === 'InvalidArg' && e.message === recover(name), name);
  }
  // A plain object forged to look like an instance is refused too.
  const forged = Object.create(NativeColumnStore.prototype);
  assert.throws(() => planFind(index, graph, forged, p), (e) => e.message === recover('NativeColumnStore'));
  assert.throws(() => planFind(index, graph, store, 5), (e) => e.code === 'StringExpected');
});
