'use strict';
// NativeColumnStore.columnAddValuesBatch: pages of lanes converted whole,
// checked whole, applied whole; refusals and their counters.
const test = require('node:test');
const assert = require('node:assert/strict');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');

const { NativeColumnStore } = engine;

function u64s(values) {
  return Buffer.from(new BigUint64Array(values.map(BigInt)).buffer);
}
function f64s(values) {
  return Buffer.from(new Float64Array(values).buffer);
}

const TAIL = '. Nothing was applied: a half-applied page is indistinguishable afterwards from one that never started, so this door refuses the page whole (batch-apply law L3).';
const GOOD = { field: 'ok', kind: 'numeric', entityInts: u64s([1, 2]), values: u64s([5, 6]) };

test('a page applies every lane in order and reports it', () => {
  const store = new NativeColumnStore();
  store.deleteEntity('n', 2n);  // revived by the page
  const result = store.columnAddValuesBatch([
    { field: 'n', kind: 'numeric', entityInts: u64s([1, 2, 3]), values: Buffer.from(new BigInt64Array([-1n, 20n, 30n]).buffer) },
    { field: 't', kind: 'string', entityInts: u64s([4, 5]), strings: ['x', 'y'], values: undefined },
    { field: 'e', kind: 'float', entityInts: Buffer.alloc(0), values: Buffer.alloc(0) },
  ]);
  assert.deepEqual(result, {
    lanes: 3,
    accepted: 5,
    perLane: [
      { field: 'n', kind: 'numeric', accepted: 3 },
      { field: 't', kind: 'string', accepted: 2 },
      { field: 'e', kind: 'float', accepted: 0 },
    ],
    generation: 6n,
  });
  assert.deepEqual(Object.keys(result), ['lanes', 'accepted', 'perLane', 'generation']);
  assert.deepEqual(store.columnBatchCounters(), { pages: 1n, rows: 5n, refused: 0n });
  assert.equal(store.scalarsForIds(['n', 't'], [1n, 4n]), '[{"n":-1},{"t":"x"}]');
  assert.equal(store.revivedPairs('n').length, 16);
  assert.equal(store.hasField('e'), false);

  assert.deepEqual(store.columnAddValuesBatch([]), { lanes: 0, accepted: 0, perLane: [], generation: 6n });
  assert.deepEqual(store.columnBatchCounters(), { pages: 2n, rows: 5n, refused: 0n });
  const floats = store.columnAddValuesBatch([{ field: 'x', kind: 'float', entityInts: u64s([9]), values: f64s([-0]) }]);
  assert.equal(floats.generation, 7n);
  assert.equal(store.filteredSortTopKWithValues('x', require('./support/id_sets').encode32([9]), 'asc', 1), '[[9,-0.0]]');
});

test('a lane that breaks a rule refuses the page: its index, field and reason', () => {
  const cases = [
    [{ field: '', kind: 'float', entityInts: u64s([1]), values: f64s([1]) },
      '(<page>) — lane has an empty field name — the column store keys its tails by field, and an empty key would collide every unnamed lane into one column'],
    [{ field: 's', kind: 'Float', entityInts: u64s([1]), values: f64s([1]) },
      '(s) — unknown lane kind "Float" — expected "numeric", "float" or "string"'],
    [{ field: 's', kind: 'a"b\\\n', entityInts: u64s([1]), values: f64s([1]) },
      '(s) — unknown lane kind "a\\"b\\\\\\n" — expected "numeric", "float" or "string"'],
    [{ field: 's', kind: 'float', entityInts: Buffer.alloc(7), values: f64s([1]) },
      '(s) — entityInts is 7 bytes, which is not a whole number of 8-byte little-endian u64 elements'],
    [{ field: 's', kind: 'string', entityInts: u64s([1]), values: Buffer.alloc(0), strings: ['a'] },
      '(s) — string lane carries a numeric values column — a lane carries exactly one value column, and the extra one names values that would be dropped'],
    [{ field: 's', kind: 'string', entityInts: u64s([1]) },
      '(s) — string lane has no strings column — its entity ints would land with no value'],
    [{ field: 's', kind: 'numeric', entityInts: u64s([1]), values: u64s([1]), strings: [] },
      '(s) — lane kind "numeric" carries a strings column — a lane carries exactly one value column, and the extra one names values that would be dropped'],
    [{ field: 's', kind: 'float', entityInts: u64s([1, 2]) },
      '(s) — lane kind "float" has no values column — 2 entity int(s) would land with no value'],
    [{ field: 's', kind: 'float', entityInts: u64s([1]), values: Buffer.alloc(9) },
      '(s) — values is 9 bytes, which is not a whole number of 8-byte little-endian u64 elements'],
    [{ field: 's', kind: 'float', entityInts: u64s([1, 2]), values: f64s([1]) },
      '(s) — lane has 2 entity int(s) but 1 value(s) — a lane\'s columns are positionally aligned, so a length disagreement means at least one value or id has no partner'],
    [{ field: 's', kind: 'string', entityInts: u64s([1]), strings: ['a', 'b'] },
      '(s) — lane has 1 entity int(s) but 2 value(s) — a lane\'s columns are positionally aligned, so a length disagreement means at least one value or id has no partner'],
  ];
  for (const [lane, reason] of cases) {
    const store = new NativeColumnStore();
    throwsWith(() => store.columnAddValuesBatch([GOOD, lane, { ...lane }]), 'GenericFailure',
      `columnAddValuesBatch: REFUSED the whole page at index 1 ${reason}${TAIL}`);
    assert.equal(store.hasField('ok'), false, reason);  // the first lane did not land
    assert.equal(store.currentGeneration(), 0n);
    assert.deepEqual(store.columnBatchCounters(), { pages: 0n, rows: 0n, refused: 1n });
  }
});

test('conversion failures come first, from any lane, and count nothing', () => {
  const store = new NativeColumnStore();
  const bad = { field: 's', kind: 'Float', entityInts: u64s([1]), values: f64s([1]) };  // a rule failure
  throwsWith(() => store.columnAddValuesBatch([bad, { field: 'x', entityInts: u64s([1]) }]),
    'InvalidArg', 'Missing field `kind`');
  throwsWith(() => store.columnAddValuesBatch([GOOD, { kind: 'float', entityInts: u64s([1]) }]),
    'InvalidArg', 'Missing field `field`');
  throwsWith(() => store.columnAddValuesBatch([{ field: 'x', kind: 'float' }]),
    'InvalidArg', 'Missing field `entityInts`');
  assert.throws(() => store.columnAddValuesBatch([bad, { ...GOOD, values: 'nope' }]),
    (e) => e.message.endsWith(' on ColumnValueLaneJs.values'));
  assert.throws(() => store.columnAddValuesBatch([{ ...GOOD, kind: 5 }]),
    (e) => e.code === 'StringExpected' && e.message.endsWith(' on ColumnValueLaneJs.kind'));
  assert.throws(() => store.columnAddValuesBatch([{ field: 's', kind: 'string', entityInts: u64s([1]), strings: [1] }]),
    (e) => e.message.endsWith(' on ColumnValueLaneJs.strings'));
  assert.throws(() => store.columnAddValuesBatch('lanes'), (e) => e.code === 'InvalidArg');
  assert.deepEqual(store.columnBatchCounters(), { pages: 0n, rows: 0n, refused: 0n });
  assert.equal(store.currentGeneration(), 0n);
});

test('the texts of a string lane read as single adds read them', () => {
  const texts = ['', 'a\0b', '\0', 'é', '😀', '\uFFFD', '\uD800\uDC00', 'x'.repeat(100)];
  const viaBatch = new NativeColumnStore();
  const viaAdds = new NativeColumnStore();
  viaBatch.columnAddValuesBatch([{ field: 's', kind: 'string', entityInts: u64s(texts.map((_, i) => i)), strings: texts }]);
  texts.forEach((t, i) => viaAdds.addString('s', t, BigInt(i)));
  assert.deepEqual(viaBatch.distinctValues('s'), viaAdds.distinctValues('s'));
  const ids = texts.map((_, i) => BigInt(i));
  assert.equal(viaBatch.scalarsForIds(['s'], ids), viaAdds.scalarsForIds(['s'], ids));
  assert.equal(JSON.parse(viaBatch.scalarsForIds(['s'], [1n]))[0].s, 'a\0b');

  // Elements read through getters are read once; holes and non-strings fail
  // as an element conversion does.
  let reads = 0;
  const tricky = ['a', 'b'];
  Object.defineProperty(tricky, 1, { get: () => { reads += 1; return 'b'; } });
  viaBatch.columnAddValuesBatch([{ field: 't', kind: 'string', entityInts: u64s([1, 2]), strings: tricky }]);
  assert.equal(reads, 1);
  assert.deepEqual(viaBatch.distinctValues('t'), ['a', 'b']);
  // eslint-disable-next-line no-sparse-arrays
  assert.throws(() => viaBatch.columnAddValuesBatch([{ field: 't', kind: 'string', entityInts: u64s([1, 2]), strings: ['a', , ] }]),
    (e) => e.code === 'StringExpected' && e.message.endsWith(' on ColumnValueLaneJs.strings'));
});

test('value texts with a lone surrogate are refused, so distinct ones never collapse into one', () => {
  const store = new NativeColumnStore();
  const lone = /^String is not well-formed UTF-16: lone surrogate at index \d+/;
  for (const bad of ['a\uD800', '\uDC00b', 'tail\uDBFF']) {
    assert.throws(() => store.addString('s', bad, 1n), (e) => e.code === 'InvalidArg' && lone.test(e.message));
    assert.throws(() => store.columnAddValuesBatch([{ field: 's', kind: 'string', entityInts: u64s([1, 2]), strings: ['ok', bad] }]),
      (e) => e.code === 'InvalidArg' && lone.test(e.message) && e.message.endsWith(' on ColumnValueLaneJs.strings'));
    assert.throws(() => store.filterString('s', bad), (e) => e.code === 'InvalidArg');
    assert.throws(() => store.rangeQueryString('s', 'a', bad), (e) => e.code === 'InvalidArg');
  }
  assert.equal(store.hasField('s'), false, 'nothing was written');
  assert.deepEqual(store.columnBatchCounters().pages, 0n);
  // U+FFFD itself is a well-formed text and is kept.
  store.addString('s', '\uFFFD', 1n);
  assert.deepEqual(store.distinctValues('s'), ['\uFFFD']);
});
