'use strict';
// The reads of NativeColumnStore as JavaScript sees them: sorted and
// filtered top-k, presence, value filters and ranges (id-set Buffers,
// checked against a brute-force answer over the rows written), distinct
// values against String(x), scalars for ids, and sortTopKScores.
const test = require('node:test');
const assert = require('node:assert/strict');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');
const { encode32, encodeIdSet, decodeIdSet } = require('./support/id_sets');

const { NativeColumnStore } = engine;
const EMPTY_SET = Buffer.alloc(8);

// Deterministic numbers for fixtures.
function xorshift(seed) {
  let x = seed >>> 0 || 1;
  return () => {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    return x;
  };
}

test('sortTopK: order words, k, unknown fields, exact BigInts', () => {
  const store = new NativeColumnStore();
  const big = 2n ** 53n + 1n;
  store.addNumeric('n', 5, 2n);
  store.addNumeric('n', 5, big);
  store.addNumeric('n', -1, 9n);
  assert.deepEqual(store.sortTopK('n', 'desc', 10), [big, 2n, 9n]);
  for (const order of ['asc', 'DESC', 'descending', '']) assert.deepEqual(store.sortTopK('n', order, 10), [9n, 2n, big]);
  assert.deepEqual(store.sortTopK('n', 'desc', 0), []);
  assert.deepEqual(store.sortTopK('n', 'asc', 2 ** 32 - 1), [9n, 2n, big]);
  assert.deepEqual(store.sortTopK('unknown', 'asc', 5), []);
  assert.equal(store.filteredSortTopKWithValues('unknown', encode32([1]), 'asc', 5), '[]');
  // An entity with rows in a segment and the tail: once, at its best value.
  store.addNumeric('m', 3, 1n);
  store.loadSegmentFromBuffer('m', '1', store.flushTailBuffer('m', 0, 0));
  store.addNumeric('m', 9, 1n);
  store.addNumeric('m', 4, 2n);
  assert.deepEqual(store.sortTopK('m', 'desc', 5), [1n, 2n]);
  assert.deepEqual(store.sortTopK('m', 'asc', 5), [1n, 2n]);
  assert.equal(store.filteredSortTopKWithValues('m', encode32([1, 2]), 'desc', 5), '[[1,9],[2,4]]');
});

test('filtered reads: candidate bitmaps checked, members below 2^32 only', () => {
  const store = new NativeColumnStore();
  const high = 2n ** 32n + 3n;
  for (const [v, id] of [[NaN, 1n], [Infinity, 2n], [-Infinity, 3n], [1.5, 4n], [-NaN, 5n], [0, high]])
    store.addFloat('x', v, id);
  assert.equal(store.filteredSortTopKWithValues('x', encode32([1, 2, 3, 4, 5, 3]), 'desc', 10),
    '[[1,null],[2,null],[4,1.5],[3,null],[5,null]]');
  assert.deepEqual(store.filteredSortTopK('x', encode32([4, 3]), 'asc', 10), [3n, 4n]);
  assert.deepEqual(store.filteredSortTopK('x', encode32([]), 'asc', 10), []);
  const withTail = Buffer.concat([encode32([4]), Buffer.from([1, 2, 3])]);
  assert.deepEqual(store.filteredSortTopK('x', withTail, 'asc', 10), [4n]);
  for (const [method, call] of [
    ['filteredSortTopK', (b) => store.filteredSortTopK('x', b, 'asc', 1)],
    ['filteredSortTopKWithValues', (b) => store.filteredSortTopKWithValues('x', b, 'asc', 1)],
    ['fieldPresence', (b) => store.fieldPresence('x', b)],
  ]) {
    for (const bad of [Buffer.alloc(0), Buffer.from([0x3a, 0x30, 0]), encode32([1, 2]).subarray(0, 15)])
      throwsWith(() => call(bad), 'GenericFailure',
        `${method}: candidate bitmap buffer is not a portable Roaring32 serialization`);
  }
  // A dense set and a sparse one give the same answers as plain filtering.
  const many = new NativeColumnStore();
  const ids = [];
  for (let i = 0; i < 5000; i++) {
    many.addNumeric('n', (i * 7919) % 1000, BigInt(i));
    ids.push(i);
  }
  const every = many.sortTopK('n', 'asc', 5000);
  for (const keep of [(i) => i % 2 === 0, (i) => i % 97 === 0]) {
    const chosen = ids.filter(keep);
    const want = every.filter((id) => keep(Number(id))).slice(0, 40);
    assert.deepEqual(many.filteredSortTopK('n', encode32(chosen), 'asc', 40), want);
  }
});

test('fieldPresence: candidates with a live row, as an id-set Buffer', () => {
  const store = new NativeColumnStore();
  store.addString('s', '', 1n);
  store.addString('s', 'x', 2n);
  store.loadSegmentFromBuffer('s', '1', store.flushTailBuffer('s', 0, 0));
  store.addString('s', 'y', 3n);  // a tail row only
  store.deleteEntity('s', 2n);
  store.deleteEntity('s', 4n);
  store.addString('s', 'z', 4n);  // revived, epoch 2: only its tail row
  assert.deepEqual(decodeIdSet(store.fieldPresence('s', encode32([1, 2, 3, 4, 5]))), [1n, 3n, 4n]);
  assert.deepEqual(store.fieldPresence('s', encode32([])), EMPTY_SET);
  assert.deepEqual(store.fieldPresence('unknown', encode32([1])), EMPTY_SET);
});

test('id-set Buffers: exact bytes across buckets', () => {
  const store = new NativeColumnStore();
  const ids = [9n, 3n, (7n << 32n) + 65538n, (7n << 32n) + 1n, 2n ** 64n - 1n];
  for (let i = 100n; i < 5200n; i++) ids.push(i);  // a bitset container
  for (const id of ids) store.addNumeric('n', 1, id);
  const got = store.filterNumeric('n', 1);
  assert.deepEqual(got, encodeIdSet(ids));
  assert.equal(decodeIdSet(got).length, ids.length);
  // The same bytes as the 64-bit roaring class writes for the same set.
  const sorted = [...ids].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  assert.deepEqual(engine.NativeRoaringBitmap64.deserialize(got).toArray(), sorted);
  assert.deepEqual(new engine.NativeRoaringBitmap64(ids).serialize(), got);
  assert.deepEqual(store.filterNumeric('n', 2), EMPTY_SET);
  assert.deepEqual(store.rangeQueryNumeric('unknown', 0, 1), EMPTY_SET);
});

// A random field of each kind, written, deleted, flushed and loaded; the
// rows each read must find, computed from what was written.
function fixture(seed) {
  const next = xorshift(seed);
  const store = new NativeColumnStore();
  const floats = [-0, 0, NaN, -NaN, Infinity, -Infinity, 1.5, -2.25, 3];
  const texts = ['', 'a', 'ab', 'B', 'b', 'é', '😀', '\uFFFD'];
  const rows = { n: [], x: [], s: [] };  // {value, id, place} per field
  const dead = { n: new Set(), x: new Set(), s: new Set() };
  const epoch = { n: new Map(), x: new Map(), s: new Map() };
  const maxSegment = { n: 0, x: 0, s: 0 };
  let segment = 0;
  for (let step = 0; step < 120; step++) {
    const field = ['n', 'x', 's'][next() % 3];
    const id = BigInt(next() % 12) + (next() % 4 === 0 ? 2n ** 32n : 0n);
    const op = next() % 10;
    if (op < 7) {
      if (dead[field].has(id)) {  // a revival purges its tail rows
        dead[field].delete(id);
        epoch[field].set(id, maxSegment[field] + 1);
        rows[field] = rows[field].filter((r) => r.place !== 'tail' || r.id !== id);
      }
      const value = field === 'n' ? (next() % 7) - 3 : field === 'x' ? floats[next() % floats.length] : texts[next() % texts.length];
      if (field === 'n') store.addNumeric('n', value, id);
      if (field === 'x') store.addFloat('x', value, id);
      if (field === 's') store.addString('s', value, id);
      rows[field].push({ value, id, place: 'tail' });
    } else if (op < 8) {
      store.deleteEntity(field, id);
      dead[field].add(id);
      epoch[field].delete(id);
    } else {
      const bytes = store.flushTailBuffer(field, 0, 0);
      if (bytes === null) continue;
      segment += 1;
      store.loadSegmentFromBuffer(field, String(segment), bytes);
      maxSegment[field] = segment;
      for (const r of rows[field]) if (r.place === 'tail') r.place = segment;
    }
  }
  const live = (field) => rows[field].filter((r) => !dead[field].has(r.id) &&
    (r.place === 'tail' || !epoch[field].has(r.id) || r.place >= epoch[field].get(r.id)));
  return { store, live, rows, floats, texts };
}

function idsWhere(rows, match) {
  return [...new Set(rows.filter((r) => match(r.value)).map((r) => r.id))].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}
const utf8 = (s) => Buffer.from(s, 'utf8');
const textCmp = (a, b) => Buffer.compare(utf8(a), utf8(b));

test('filters and ranges find exactly the live rows a brute-force scan finds', () => {
  for (let seed = 1; seed <= 12; seed++) {
    const { store, live, floats, texts } = fixture(seed);
    const numbers = [-4, -3, -1, 0, 2, 3, 5];
    for (const a of numbers) {
      assert.deepEqual(decodeIdSet(store.filterNumeric('n', a)), idsWhere(live('n'), (v) => v === a));
      for (const b of numbers)
        assert.deepEqual(decodeIdSet(store.rangeQueryNumeric('n', a, b)), idsWhere(live('n'), (v) => a <= v && v <= b));
    }
    for (const a of floats) {
      assert.deepEqual(decodeIdSet(store.filterFloat('x', a)), idsWhere(live('x'), (v) => v === a));
      for (const b of floats)
        assert.deepEqual(decodeIdSet(store.rangeQueryFloat('x', a, b)), idsWhere(live('x'), (v) => a <= v && v <= b), `${a}..${b}`);
    }
    for (const a of texts) {
      assert.deepEqual(decodeIdSet(store.filterString('s', a)), idsWhere(live('s'), (v) => v === a));
      for (const b of texts)
        assert.deepEqual(decodeIdSet(store.rangeQueryString('s', a, b)),
          idsWhere(live('s'), (v) => textCmp(a, v) <= 0 && textCmp(v, b) <= 0), `${a}..${b}`);
    }
  }
});

test('range and filter edges: zeros, NaN bounds, reversed bounds, bytewise texts', () => {
  const store = new NativeColumnStore();
  store.addFloat('x', -0, 1n);
  store.addFloat('x', 0, 2n);
  store.addFloat('x', NaN, 3n);
  store.addFloat('x', 5, 4n);
  store.loadSegmentFromBuffer('x', '1', store.flushTailBuffer('x', 0, 0));
  store.addFloat('x', -0, 5n);
  const ids = (b) => decodeIdSet(b).map(Number);
  assert.deepEqual(ids(store.filterFloat('x', 0)), [1, 2, 5]);
  assert.deepEqual(ids(store.filterFloat('x', -0)), [1, 2, 5]);
  assert.deepEqual(ids(store.rangeQueryFloat('x', 0, 0)), [1, 2, 5]);
  assert.deepEqual(ids(store.rangeQueryFloat('x', 0, Infinity)), [1, 2, 4, 5]);
  assert.deepEqual(ids(store.rangeQueryFloat('x', -Infinity, Infinity)), [1, 2, 4, 5]);
  assert.deepEqual(ids(store.filterFloat('x', NaN)), []);
  for (const [a, b] of [[NaN, 1], [0, NaN], [-NaN, 9], [5, 0]])
    assert.deepEqual(ids(store.rangeQueryFloat('x', a, b)), [], `${a}..${b}`);

  store.addString('s', 'Apple', 1n);
  store.addString('s', 'apple', 2n);
  store.addString('s', 'apples', 3n);
  store.addString('s', 'b', 4n);
  assert.deepEqual(ids(store.rangeQueryString('s', 'a', 'apple')), [2]);
  assert.deepEqual(ids(store.rangeQueryString('s', 'A', 'a')), [1]);
  assert.deepEqual(ids(store.rangeQueryString('s', 'b', 'a')), []);
  assert.deepEqual(ids(store.filterString('s', 'APPLE')), []);
  assert.deepEqual(ids(store.rangeQueryString('s', '', '\u{10FFFF}')), [1, 2, 3, 4]);

  store.addNumeric('n', 5, 1n);
  store.addNumeric('n', 7, 1n);  // both rows live: found by either value
  assert.deepEqual(ids(store.filterNumeric('n', 5)), [1]);
  assert.deepEqual(ids(store.filterNumeric('n', 7)), [1]);
  assert.deepEqual(ids(store.rangeQueryNumeric('n', -(2 ** 63), 2 ** 63)), [1]);
  assert.throws(() => store.rangeQueryNumeric('n', 1n, 2), (e) => e.code === 'NumberExpected');
  assert.throws(() => store.filterNumeric('n', 1n), (e) => e.code === 'NumberExpected');
});

test('distinctValues: every row, ascending, as JavaScript renders each value', () => {
  const next = xorshift(99);
  const view = new DataView(new ArrayBuffer(8));
  const store = new NativeColumnStore();
  const doubles = [1e21, 1e-6, 1e-7, -Infinity, 123.456, NaN, -0, 0, 5e-324, -1.5e300];
  for (let i = 0; i < 300; i++) {
    view.setUint32(0, next());
    view.setUint32(4, next());
    const x = view.getFloat64(0);
    if (!Number.isNaN(x)) doubles.push(x);
  }
  doubles.forEach((x, i) => store.addFloat('x', x, BigInt(i)));
  store.loadSegmentFromBuffer('x', '1', store.flushTailBuffer('x', 0, 0));
  doubles.slice(0, 50).forEach((x, i) => store.addFloat('x', x, BigInt(1000 + i)));
  store.deleteEntity('x', 3n);  // deleted values still count
  const order = [...doubles].sort((a, b) => {
    const key = (v) => { view.setFloat64(0, v); const k = view.getBigUint64(0); return k >> 63n ? ~k & (2n ** 64n - 1n) : k | (1n << 63n); };
    const ka = key(a), kb = key(b);
    return ka < kb ? -1 : ka > kb ? 1 : 0;
  });
  const want = [];
  for (const x of order) {
    if (want.length > 0 && Object.is(want[want.length - 1].x, x)) continue;
    want.push({ x });
  }
  assert.deepEqual(store.distinctValues('x'), want.map((w) => String(w.x)));
  assert.deepEqual(new NativeColumnStore().distinctValues('nothing'), []);

  const small = new NativeColumnStore();
  for (const [v, id] of [[1e21, 1n], [1e-6, 2n], [1e-7, 3n], [-Infinity, 4n], [123.456, 5n], [NaN, 6n]]) small.addFloat('x', v, id);
  assert.deepEqual(small.distinctValues('x'), ['-Infinity', '1e-7', '0.000001', '123.456', '1e+21', 'NaN']);
  for (const [v, id] of [[3, 1n], [-1, 2n], [3, 3n], [10, 4n]]) small.addNumeric('n', v, id);
  assert.deepEqual(small.distinctValues('n'), ['-1', '3', '10']);
  small.addNumeric('m', -(2 ** 63), 1n);
  assert.deepEqual(small.distinctValues('m'), ['-9223372036854775808']);
  for (const [v, id] of [['b', 1n], ['a', 2n], ['B', 3n], ['a', 4n]]) small.addString('s', v, id);
  assert.deepEqual(small.distinctValues('s'), ['B', 'a', 'b']);
  small.addFloat('z', 0, 1n);
  small.addFloat('z', -0, 2n);
  assert.deepEqual(small.distinctValues('z'), ['0', '0']);
});

test('scalarsForIds: positions, duplicates and strict ids', () => {
  const store = new NativeColumnStore();
  store.addFloat('f', 2.5, 5n);
  store.addString('g', 'x"', 5n);
  store.addNumeric('h', 1, 6n);
  store.addNumeric('h', 2, 6n);  // two live rows: no value
  assert.deepEqual(JSON.parse(store.scalarsForIds(['g', 'f', 'h', 'none'], [5n, 5n, 6n])),
    [{ f: 2.5, g: 'x"' }, { f: 2.5, g: 'x"' }, null]);
  assert.equal(store.scalarsForIds([], [5n]), '[null]');
  assert.equal(store.scalarsForIds(['f'], []), '[]');
  throwsWith(() => store.scalarsForIds(['f'], [1n, 2n ** 64n]), 'GenericFailure', 'scalarsForIds: entity int id exceeds u64 range');
  throwsWith(() => store.scalarsForIds(['f'], [-1n]), 'GenericFailure', 'scalarsForIds: entity int id must be non-negative');
});

test('sortTopKScores: numbers before NaNs, ties by position', () => {
  const { sortTopKScores } = engine;
  const cases = [
    [[3, 1, 2], 2, true, [0, 2]],
    [[3, 1, 2], 5, false, [1, 2, 0]],
    [[5, 5, 5], 2, true, [0, 1]],
    [[NaN, 1, NaN, 2], 3, true, [3, 1, 0]],
    [[NaN, 1, NaN, 2], 3, false, [1, 3, 0]],
    [[NaN, 1, NaN, 2], 4, true, [3, 1, 0, 2]],
    [[0, -0], 2, false, [0, 1]],
    [[Infinity, -Infinity, NaN], 3, false, [1, 0, 2]],
    [[], 3, true, []],
    [[1, 2], 0, true, []],
  ];
  for (const [scores, k, desc, want] of cases) assert.deepEqual(sortTopKScores(scores, k, desc), want);
  assert.throws(() => sortTopKScores([1], 1), (e) => e.code === 'BooleanExpected');
  assert.throws(() => sortTopKScores([1, 'x'], 1, true), (e) => e.code === 'NumberExpected');
});
