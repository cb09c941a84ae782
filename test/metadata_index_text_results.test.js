'use strict';
// NativeMetadataIndex.getIdsForTextQuery with results large enough to be
// lent to JavaScript rather than copied: the text stays whole and correct
// after the index has moved on and collections have run.
const test = require('node:test');
const assert = require('node:assert/strict');
const { engine } = require('./support/load');
const { freshMapper, uuid, uuidText } = require('./support/binary_id_mapper');

const { NativeMetadataIndex, NativeBinaryIdMapper } = engine;

test('text query: a large result survives later calls and collections', () => {
  const index = new NativeMetadataIndex();
  const { mapper } = freshMapper(NativeBinaryIdMapper, { idSpace: 'u32' });
  index.setIdMapper(mapper);
  // 1,500 entities, about 90 KiB of result: every one holds "alpha", every
  // third "beta" too.
  const ids = [];
  for (let i = 1; i <= 1500; i++) {
    ids.push(uuidText(uuid(i)));
    index.addToIndex(ids[i - 1], JSON.stringify({ body: i % 3 === 0 ? 'alpha beta' : 'alpha' }));
  }
  const text = index.getIdsForTextQuery('alpha beta');
  assert.ok(text.length > 64 * 1024, `result of ${text.length} bytes`);
  const expected = [
    ...ids.filter((_, k) => (k + 1) % 3 === 0).map((id) => ({ id, matchCount: 2 })),
    ...ids.filter((_, k) => (k + 1) % 3 !== 0).map((id) => ({ id, matchCount: 1 })),
  ];
  const copy = Buffer.from(text, 'latin1').toString('latin1');
  // Later results, and collections that free the ones no longer held.
  for (let k = 0; k < 5; k++) index.getIdsForTextQuery('alpha');
  if (global.gc) global.gc();
  assert.equal(text, copy);
  assert.deepEqual(JSON.parse(text), expected);
  assert.deepEqual(JSON.parse(index.getIdsForTextQuery('beta')),
    expected.slice(0, 500).map(({ id }) => ({ id, matchCount: 1 })));
});
