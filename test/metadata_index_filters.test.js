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

// Legacy tables: written before value keys carried a kind, they hold the
// bare normalised text and say so with header flag bit 0 clear. The header
// is rewritten with lsmFormatEncodeHeader to set the flag either way.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// The portable 32-bit roaring form of a few ints below 65536.
function bitmap(ints) {
  const sorted = [...ints].sort((a, b) => a - b);
  const b = Buffer.alloc(16 + 2 * sorted.length);
  b.writeUInt32LE(12346, 0);
  b.writeUInt32LE(sorted.length ? 1 : 0, 4);
  if (!sorted.length) return b.subarray(0, 8);
  b.writeUInt16LE(0, 8);
  b.writeUInt16LE(sorted.length - 1, 10);
  b.writeUInt32LE(16, 12);
  sorted.forEach((v, k) => b.writeUInt16LE(v, 16 + 2 * k));
  return b;
}
// The decimal word hash under which "__words__" posts a word.
function wordHash(word) {
  let h = 0x811c9dc5;
  for (let k = 0; k < word.length; k++) h = Math.imul(h ^ word.charCodeAt(k), 16777619);
  return String(h | 0);
}

function legacyFixture(typedHeader) {
  const index = new NativeMetadataIndex();
  const { mapper } = freshMapper(NativeBinaryIdMapper, { idSpace: 'u32' });
  index.setIdMapper(mapper);
  const lsm = new engine.NativeLsmEngine();
  index.setLsmEngine(lsm);
  const ids = [];
  for (let i = 1; i <= 20; i++) {
    const u = uuidText(uuid(i));
    ids.push(u);
    index.addToIndex(u, JSON.stringify({ status: ['active', 'pending', 'closed'][i % 3], n: i,
      tags: i % 2 ? ['odd'] : ['even'], title: `item ${i}` }));
  }
  const int = (i) => index.uuidToInt(ids[i - 1]);
  const none = bitmap([]);
  const rows = [
    // Entity 1 (typed "pending") was "active" in the old table.
    ['n', '7', [int(2)]], ['status', 'active', [int(1)]], ['tags', 'odd', [int(2)]],
    ['__words__', wordHash('zebra'), [int(5), int(6)]], ['__words__', wordHash('item'), [int(5)]],
  ].sort((a, b) => Buffer.compare(Buffer.from(a[0] + '\x1f' + a[1]), Buffer.from(b[0] + '\x1f' + b[1])));
  const built = engine.lsmFormatBuildSstable({
    idSpace: 'u32', bloom: Buffer.alloc(0), minEpoch: 1n, maxEpoch: 1n,
    entries: rows.map(([field, value, adds]) => ({ field, value, additions: bitmap(adds), deletions: none,
      epoch: 1n, tombstone: false })),
  });
  const header = engine.lsmFormatDecodeHeader(built);
  const table = Buffer.concat([
    engine.lsmFormatEncodeHeader({ ...header, headerFlags: typedHeader ? 1 : 0 }), built.subarray(128)]);
  assert.equal(engine.lsmFormatDecodeHeader(table).headerFlags, typedHeader ? 1 : 0);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-legacy-'));
  test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, 'old.sst'), table);
  lsm.registerSstablePath(path.join(dir, 'old.sst'));
  return { index, lsm, int, at: (...ns) => ns.map((n) => ids[n - 1]), ids };
}

test('a legacy table: filters, value reads and text queries read the bare twin', () => {
  const { index, lsm, int, at, ids } = legacyFixture(false);
  const everyone = Array.from({ length: 20 }, (_, k) => k + 1);
  const cases = [
    [{ status: 'active' }, at(1, 3, 6, 9, 12, 15, 18)],
    [{ n: 7 }, at(2, 7)],
    [{ n: '7' }, at(2)],  // the bare key has no kind: the twin of the string too
    [{ n: { in: [7, 8] } }, at(2, 7, 8)],
    [{ status: { ne: 'active' } }, at(...everyone.filter((i) => i !== 1 && i % 3 !== 0))],
    [{ n: { noneOf: [7] } }, at(...everyone.filter((i) => i !== 2 && i !== 7))],
    [{ n: { gte: 7, lte: 8 } }, at(7, 8)],  // ranges read stored keys only
    [{ allOf: [{ status: 'active' }, { tags: 'odd' }] }, at(1, 3, 9, 15)],
  ];
  for (const [filter, expected] of cases)
    assert.deepEqual(index.getIdsForFilter(JSON.stringify(filter)), expected, JSON.stringify(filter));
  assert.deepEqual(index.getIds('status', 'active'), at(1, 3, 6, 9, 12, 15, 18));
  assert.equal(index.getIdsCount('n', '7'), 2);
  // Every title holds "item"; entity 5's bare "item" counts once beside it.
  assert.deepEqual(JSON.parse(index.getIdsForTextQuery('zebra item')).slice(0, 3),
    [{ id: ids[4], matchCount: 2 }, { id: ids[5], matchCount: 2 }, { id: ids[0], matchCount: 1 }]);
  assert.equal(index.getIdsForTextQueryWithin('zebra', [ids[5], ids[6]]), `[{"id":"${ids[5]}","matchCount":1}]`);
  // A later delete of the bare key folds over the table's row by epoch.
  assert.deepEqual(index.getIdsForFilter('{"tags":"odd"}'), at(1, 2, 3, 5, 7, 9, 11, 13, 15, 17, 19));
  lsm.delete('tags', 'odd', int(2));
  assert.deepEqual(index.getIdsForFilter('{"tags":"odd"}'), at(1, 3, 5, 7, 9, 11, 13, 15, 17, 19));
});

test('a typed table holding the same bare keys: no twin is read', () => {
  const { index, at, ids } = legacyFixture(true);
  assert.deepEqual(index.getIdsForFilter('{"status":"active"}'), at(3, 6, 9, 12, 15, 18));
  assert.deepEqual(index.getIdsForFilter('{"n":{"in":[7,8]}}'), at(7, 8));
  assert.deepEqual(index.getIds('n', '7'), at(7));
  assert.equal(index.getIdsForTextQueryWithin('zebra', [ids[5]]), '[]');
});

// An index over a fresh u32 mapper whose logs sync only when asked: for
// tests that mint many ids.
function indexWithDeferredMapper() {
  const index = new NativeMetadataIndex();
  const { mapper } = freshMapper(NativeBinaryIdMapper, { idSpace: 'u32' });
  mapper.setLogDurability('deferred');
  index.setIdMapper(mapper);
  return { index, mapper };
}

test('UUID results large enough to be held in parts come back whole and in int order', () => {
  const { index, mapper } = indexWithDeferredMapper();
  const ids = [];
  const mintUpTo = (count) => {
    const page = [];
    while (ids.length < count) page.push(ids[ids.push(uuidText(uuid(ids.length + 1))) - 1]);
    for (let s = 0; s < page.length; s += 10000) mapper.mapperGetIntBatch(page.slice(s, s + 10000), true);
  };
  // No entity has the field, so "ne" gives every live int. Sizes around
  // the count from which a result is held in parts (four whole parts; the
  // last size spills into a fifth).
  for (const size of [131071, 131072, 131073]) {
    mintUpTo(size);
    const all = index.getIdsForFilter('{"absent":{"ne":1}}');
    assert.equal(all.length, size);
    assert.equal(all.findIndex((id, i) => id !== ids[i]), -1, `first wrong text of ${size}`);
  }
  // A page is cut without the parts made ahead.
  const page = index.getIdsForFilter('{"absent":{"ne":1}}', null, 131072, 1);
  assert.equal(page.length, 131072);
  assert.equal(page.findIndex((id, i) => id !== ids[i + 1]), -1, 'first wrong text of the page');
});

test('large UUID results come back whole and in int order', () => {
  const { index, mapper } = indexWithDeferredMapper();
  const ids = [];
  const count = 16 * 1024 + 9;
  for (let i = 0; i < count; i++) {
    ids.push(uuidText(uuid(i + 1)));
    index.addToIndex(ids[i], JSON.stringify({ n: i, kind: 'k' }));
  }
  // Sizes around the element-by-element limit and the chunk widths.
  for (const size of [0, 1, 16, 17, 127, 128, 129, 4095, 4096, 4097, 16383, 16384, 16385, count]) {
    const expected = ids.slice(0, size);
    assert.deepEqual(index.getIdsForFilter(JSON.stringify({ n: { lt: size } })), expected, `filter ${size}`);
    assert.deepEqual(index.getIdsForRange('n', null, String(size), false, false), expected, `range ${size}`);
  }
  assert.deepEqual(index.getIds('kind', 'k'), ids);
  assert.deepEqual(index.getIdsForMultipleFields('[{"field":"kind","value":"k"}]'), ids);
  assert.deepEqual(index.getIdsForFilter('{"n":{"ne":0}}', null, 3000, 3), ids.slice(4, 3004));
  // A page past a chunk boundary, and a changed String.prototype does not
  // reach the texts.
  const substring = String.prototype.substring;
  String.prototype.substring = () => 'x';  // eslint-disable-line no-extend-native
  try {
    assert.deepEqual(index.getIdsForFilter('{"kind":"k"}', null, 2100, 3000), ids.slice(3000, 5100));
    assert.deepEqual(index.getIdsForFilter('{"kind":"k"}'), ids);
  } finally {
    String.prototype.substring = substring;  // eslint-disable-line no-extend-native
  }
});
