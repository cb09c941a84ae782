'use strict';
// NativeMetadataIndex: filters, value reads, counts and text queries through
// the boundary (argument conversion, results, thrown errors).
const test = require('node:test');
const assert = require('node:assert/strict');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');
const { freshMapper, uuid, uuidText } = require('./support/binary_id_mapper');

const { NativeMetadataIndex, NativeBinaryIdMapper } = engine;

function fixture() {
  const index = new NativeMetadataIndex();
  const { mapper } = freshMapper(NativeBinaryIdMapper, { idSpace: 'u32' });
  index.setIdMapper(mapper);
  const ids = [];
  for (let i = 1; i <= 20; i++) {
    const u = uuidText(uuid(i));
    ids.push(u);
    const doc = { noun: i <= 12 ? 'Person' : 'Place', status: ['active', 'pending', 'closed'][i % 3], n: i,
      tags: i % 2 ? ['odd'] : ['even'], title: i === 12 ? 'Quick brown fox' : `quick item ${i}` };
    index.addToIndex(u, JSON.stringify(doc));
  }
  return { index, ids, at: (...ns) => ns.map((n) => ids[n - 1]) };
}

test('filters: results, universes, paging and the resolved counter', () => {
  const { index, ids, at } = fixture();
  const cases = [
    [{ status: 'Active' }, at(3, 6, 9, 12, 15, 18)],
    [{ n: { gte: 18 } }, at(18, 19, 20)],
    [{ n: { between: [2, 4] }, tags: 'even' }, at(2, 4)],
    [{ anyOf: [{ n: 1 }, { n: 20 }], tags: { noneOf: ['odd'] } }, at(20)],
    [{ status: { ne: 'pending' }, n: { lt: 5 } }, at(2, 3)],
  ];
  for (const [filter, expected] of cases) assert.deepEqual(index.getIdsForFilter(JSON.stringify(filter)), expected);
  // A universe confines negations only.
  const universe = JSON.stringify(at(1, 2, 3));
  assert.deepEqual(index.getIdsForFilter('{"status":{"ne":"pending"}}', universe), at(2, 3));
  assert.deepEqual(index.getIdsForFilter('{"n":20}', universe), at(20));
  // Paging: limit then offset; null and undefined are absent.
  assert.deepEqual(index.getIdsForFilter('{"tags":"even"}', null, 3, 2), at(6, 8, 10));
  assert.deepEqual(index.getIdsForFilter('{"tags":"even"}', undefined, undefined, 2), ids.filter((_, k) => k % 2));
  assert.equal(typeof index.filterIdsResolved(), 'number');
  assert.ok(index.filterIdsResolved() >= 5 + 10);
  assert.deepEqual(index.filterIdsWithin('{"tags":"odd"}', [ids[2], 'nope', ids[2], ids[1]]), [ids[2], ids[2]]);
  assert.throws(() => index.getIdsForFilter(1), /Failed to convert napi value Number/);
  throwsWith(() => index.getIdsForFilter('{"allOf":[5]}'), 'GenericFailure', 'Filter must be an object');
  throwsWith(() => index.getIdsForFilter('{"t":{"hasAll":"x"}}'), 'GenericFailure',
    "filter operator 'hasAll' on field 't' takes an array of values (got a string)");
  assert.throws(() => index.getIdsForFilter('{"t":{"regex":"x"}}'),
    (e) => e.code === 'GenericFailure' && e.message.startsWith("unsupported filter operator 'regex' on field 't'."));
  assert.throws(() => index.getIdsForFilter('{'),
    (e) => e.code === 'GenericFailure' && e.message.startsWith('Invalid filter JSON: '));
});

test('value reads and counts', () => {
  const { index, at } = fixture();
  assert.deepEqual(index.getIds('status', 'Active'), at(3, 6, 9, 12, 15, 18));
  assert.deepEqual(index.getIds('n', '"7"'), []);
  assert.equal(index.getIdsCount('tags', 'even'), 10);
  assert.deepEqual(index.getIdsForMultipleFields('[{"field":"n","value":4},{"field":"tags","value":"even"}]'), at(4));
  throwsWith(() => index.getIdsForMultipleFields('[{"value":1}]'), 'GenericFailure', "Missing 'field' in pair");
  assert.deepEqual(index.getIdsForRange('n', '17', null, false, true), at(18, 19, 20));
  assert.deepEqual(index.getIdsForRange('n', undefined, '2', true, true), at(1, 2));
  assert.throws(() => index.getIdsForRange('n', '1', '2', 1, true), Error);
  assert.equal(index.getIdsIntersectionCount('status', 'active', 'tags', 'even'), 3);
  assert.equal(index.getEntityCountByType('person'), 12);
  assert.equal(index.getTotalEntityCount(), 20);
});

test('text queries rank by distinct words', () => {
  const { index, ids } = fixture();
  const hits = JSON.parse(index.getIdsForTextQuery('QUICK fox quick'));
  assert.deepEqual(hits[0], { id: ids[11], matchCount: 2 });
  assert.equal(hits.length, 20);
  assert.deepEqual(hits.slice(1).map((h) => h.matchCount), new Array(19).fill(1));
  assert.equal(index.getIdsForTextQuery('a !'), '[]');
  const upper = ids[11].toUpperCase();
  assert.equal(index.getIdsForTextQueryWithin('fox brown', [upper, ids[11], ids[0]]),
    `[{"id":"${upper}","matchCount":2}]`);
  assert.throws(() => index.getIdsForTextQueryWithin('fox', 'x'), Error);
});

test('a shared engine holding legacy untyped postings: the twin joins the typed read', () => {
  const { index, ids } = fixture();
  const engine2 = new engine.NativeLsmEngine();
  index.setLsmEngine(engine2);
  assert.deepEqual(index.getIds('status', 'active'), [], 'the new engine holds nothing yet');
  // Older writers posted the bare normalised text, without a kind.
  engine2.insert('status', 'active', index.uuidToInt(ids[4]));
  engine2.insert('n', '7', index.uuidToInt(ids[1]));
  index.addToIndex(ids[0], '{"status":"Active","n":7}');
  assert.deepEqual(index.getIdsForFilter('{"status":"active"}'), [ids[0], ids[4]]);
  assert.deepEqual(index.getIds('n', '7'), [ids[0], ids[1]]);
  assert.equal(index.getIdsIntersectionCount('status', 'active', 'n', '7'), 1);
});
