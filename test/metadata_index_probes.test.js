'use strict';
// NativeMetadataIndex: consistency probe, phantom repair, reverse-record
// backfill, cross-bucket phantoms and missing fields. Phantom postings are
// written straight into the index's engine, as a torn write would leave
// them.
const test = require('node:test');
const assert = require('node:assert/strict');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');
const { freshMapper, uuid, uuidText } = require('./support/binary_id_mapper');

const { NativeMetadataIndex, NativeBinaryIdMapper, NativeLsmEngine } = engine;
const U = (n) => uuidText(uuid(n));
const S = (text) => `\x0Bs${text}`;
const rev = (n) => `\x1Frev\x1F${n}`;

// An index over an engine the test can write to directly.
function setup() {
  const index = new NativeMetadataIndex();
  index.setIdMapper(freshMapper(NativeBinaryIdMapper, { idSpace: 'u32' }).mapper);
  const lsm = new NativeLsmEngine();
  index.setLsmEngine(lsm);
  const empty = lsm.readPostingList('none', 'none', []);
  const has = (field, key) => !lsm.readPostingList(field, key, []).equals(empty);
  return { index, lsm, has };
}

test('probe and repair: a phantom is found, evicted with its legacy key, then gone', () => {
  const { index, lsm, has } = setup();
  index.addToIndex(U(1), '{"metadata":{"f":"a"}}');  // int 0
  index.addToIndex(U(2), '{"metadata":{"f":"b"}}');  // int 1
  assert.equal(index.probeConsistency(), true);
  assert.equal(index.probeConsistencySuspect(), null);
  lsm.insert('f', S('b'), 0);
  lsm.insert('f', 'b', 0);  // the legacy untyped key of the same value
  lsm.insert(rev(0), `f\x1F${S('b')}`, 0);
  assert.equal(index.probeConsistency(), false);
  assert.equal(index.probeConsistencySuspect(), `{"field":"f","uuid":"${U(1)}"}`);

  const generation = index.currentGeneration();
  const fieldGeneration = index.fieldGeneration('f');
  assert.equal(index.repairEntityFieldPhantom(U(1), 'f', '["A", null]'), true);
  assert.deepEqual(index.getIds('f', '"b"'), [U(2)], 'entity 2 stays under b');
  assert.equal(has('f', 'b'), false);
  assert.equal(has(rev(0), `f\x1F${S('b')}`), false);
  assert.deepEqual(index.getIds('f', '"a"'), [U(1)], 'the kept value stays');
  assert.equal(index.currentGeneration(), generation + 1n);
  assert.equal(index.fieldGeneration('f'), fieldGeneration + 1n);
  assert.equal(index.probeConsistency(), true);
  assert.equal(index.repairEntityFieldPhantom(U(1), 'f', '["a"]'), false, 'nothing left to evict');
  assert.equal(index.currentGeneration(), generation + 1n);
});

test('repair: refusals and what happens without an eviction', () => {
  const { index } = setup();
  index.addToIndex(U(2), '{"metadata":{"f":"b"}}');
  assert.equal(index.repairEntityFieldPhantom(U(9), 'f', '["a"]'), false, 'an unmapped UUID');
  assert.equal(index.repairEntityFieldPhantom('not a uuid', 'f', '{'), false, 'resolved before parsing');
  throwsWith(() => index.repairEntityFieldPhantom(U(2), 'f', '{"a":1}'), 'GenericFailure',
    "repairEntityFieldPhantom: invalid currentValues JSON: expected an array of the field's values");
  assert.throws(() => index.repairEntityFieldPhantom(U(2), 'f', '[1,'), (e) => e.code === 'GenericFailure' &&
    e.message.startsWith('repairEntityFieldPhantom: invalid currentValues JSON: ') && e.message.length > 55);
  assert.equal(index.repairEntityFieldPhantom(U(2), 'nofield', '["a","b"]'), false);
  // Two texts mark the field multi-valued even when nothing is evicted.
  assert.equal(JSON.parse(index.saveFieldIndex('f')).multiValue, false);
  assert.equal(index.repairEntityFieldPhantom(U(2), 'f', '["b","z"]'), false);
  assert.equal(JSON.parse(index.saveFieldIndex('f')).multiValue, true);
  // The string "5" and the number 5 are one text.
  index.addToIndex(U(3), '{"metadata":{"g":"5"}}');
  index.repairEntityFieldPhantom(U(3), 'g', '["5",5]');
  assert.equal(JSON.parse(index.saveFieldIndex('g')).multiValue, false);
});

test('probe samples at most 16 ints of a field', () => {
  // Ints 0..n-1 under "a"; the last of them also sits under "b" beside an
  // entity of its own. Only the first 16 ints of the groups are sampled.
  for (const [n, suspect] of [[16, 15], [17, null]]) {
    const { index, lsm } = setup();
    for (let i = 0; i < n; i++) index.addToIndex(U(i), '{"metadata":{"g":"a"}}');
    index.addToIndex(U(1000), '{"metadata":{"g":"b"}}');
    lsm.insert('g', S('b'), n - 1);
    const expected = suspect === null ? null : `{"field":"g","uuid":"${U(suspect)}"}`;
    assert.equal(index.probeConsistencySuspect(), expected, `${n} ints under a`);
    // The unbounded scan finds it either way.
    assert.equal(index.detectCrossBucketPhantoms(0), `[{"field":"g","uuid":"${U(n - 1)}"}]`);
  }
});

test('probe: every sampled int under two values, and kinds of one text, are no suspect', () => {
  const { index, lsm } = setup();
  index.addToIndex(U(1), '{"metadata":{"f":"a"}}');
  index.addToIndex(U(2), '{"metadata":{"f":"b"}}');
  lsm.insert('f', S('b'), 0);
  lsm.insert('f', S('a'), 1);
  assert.equal(index.probeConsistency(), true, 'nobody holds one value only');
  const other = setup();
  other.index.addToIndex(U(1), '{"metadata":{"h":"5"}}');
  other.index.addToIndex(U(2), '{"metadata":{"h":5}}');
  other.lsm.insert('h', '\x0Bn5', 0);
  assert.equal(other.index.probeConsistency(), true);
  assert.equal(other.index.detectCrossBucketPhantoms(0), '[]');
});

test('cross-bucket phantoms: per field, legacy keys, multi-valued fields, limits', () => {
  const { index, lsm } = setup();
  index.addToIndex(U(1), '{"metadata":{"f":"a","g":"c","k":"x"}}');  // int 0
  index.addToIndex(U(2), '{"metadata":{"f":"b","g":"d","k":"y"}}');  // int 1
  assert.equal(index.detectCrossBucketPhantoms(0), '[]');
  lsm.insert('f', S('b'), 0);
  lsm.insert('g', S('d'), 0);
  lsm.insert('k', 'x', 0);  // legacy key of the value it holds: no phantom
  const all = JSON.parse(index.detectCrossBucketPhantoms(0));
  assert.deepEqual(all.sort((x, y) => (x.field < y.field ? -1 : 1)),
    [{ field: 'f', uuid: U(1) }, { field: 'g', uuid: U(1) }]);
  assert.equal(JSON.parse(index.detectCrossBucketPhantoms(1)).length, 1);
  index.markFieldMultiValue('f');
  assert.equal(index.detectCrossBucketPhantoms(0), `[{"field":"g","uuid":"${U(1)}"}]`);
  // An int without a UUID is not reported.
  lsm.insert('g', S('c'), 7);
  lsm.insert('g', S('d'), 7);
  assert.equal(JSON.parse(index.detectCrossBucketPhantoms(0)).length, 1);
});

test('cross-bucket phantoms over a field of thousands of values: far buckets, near ones, a bucket at a cut', () => {
  // The scan splits a field's values into runs of about 4096 keys; a run
  // must not split a bucket (one text's keys), or an int under two keys of
  // one text would look like a phantom.
  const { index, lsm } = setup();
  const count = 4200;
  for (let i = 0; i < count; i++) index.addToIndex(U(i), JSON.stringify({ metadata: { g: `v${i}` } }));
  // "5" and 5: one bucket of three keys, which moves every later bucket
  // (typed key and bare text) to straddle the even cuts.
  index.addToIndex(U(count), '{"metadata":{"g":"5"}}');
  index.addToIndex(U(count + 1), '{"metadata":{"g":5}}');
  const keys = [];
  for (const key of Object.keys(JSON.parse(index.saveFieldIndex('g')).values)) {
    const text = key.slice(2);
    keys.push([text, key], [text, text]);
  }
  const pairs = [...new Set(keys.map((k) => JSON.stringify(k)))].map((k) => JSON.parse(k)).sort();
  const straddling = pairs[4096][0];
  assert.equal(pairs[4095][0], straddling, 'a bucket sits across the first cut');
  const n = Number(straddling.slice(1));
  lsm.insert('g', straddling, n);  // its legacy key: the same bucket, no phantom
  lsm.insert('g', S(`v${count - 1}`), 0);  // a bucket in another run
  lsm.insert('g', S('v11'), 10);  // a bucket in the same run
  assert.equal(index.detectCrossBucketPhantoms(0), `[{"field":"g","uuid":"${U(0)}"},{"field":"g","uuid":"${U(10)}"}]`);
});

test('entitiesMissingField reads reverse records', () => {
  const { index } = setup();
  index.addToIndex(U(1), '{"metadata":{"f":"a"}}');
  index.addToIndex(U(2), '{"metadata":{"g":"a"}}');
  assert.deepEqual(index.entitiesMissingField([U(1), U(2), U(9), U(2), 'nope'], 'f'), [U(2), U(9), U(2), 'nope']);
  assert.deepEqual(index.entitiesMissingField([U(1)], 'f'), []);
  assert.deepEqual(index.entitiesMissingField([], 'f'), []);
});

test('reverse backfill: a budget of 1 gives what one pass gives; the owed flag', () => {
  const fields = { f: ['a', 'b', 'c'], g: ['x'], h: ['p', 'q'] };
  const build = () => {
    const { index, lsm } = setup();
    let n = 0;
    for (const [field, values] of Object.entries(fields))
      for (const value of values)
        for (let k = 0; k < 3; k++) lsm.insert(field, S(value), (n++) % 7);
    index.loadFieldRegistry(JSON.stringify({ fields: [...Object.keys(fields), rev(3)] }));
    return { index, lsm };
  };
  const one = build();
  const pass = JSON.parse(one.index.backfillReverseRecordsChunk());
  assert.deepEqual(pass, { complete: true, fieldsCompleted: 4, nextField: null, nextValue: null,
    pairsWritten: 18, valuesScanned: 6 });

  const step = build();
  let at = { nextField: null, nextValue: null };
  let calls = 0;
  let pairs = 0;
  const seen = [];
  for (;;) {
    const r = JSON.parse(step.index.backfillReverseRecordsChunk(at.nextField, at.nextValue, 0));
    calls++;
    pairs += r.pairsWritten;
    assert.equal(r.valuesScanned, 1);
    if (r.complete) break;
    seen.push(`${r.nextField}=${r.nextValue}`);
    at = r;
  }
  assert.equal(calls, 6);
  // A stop before a field's first value names the field and no value.
  assert.deepEqual(seen, [`f=${S('a')}`, `f=${S('b')}`, 'g=null', 'h=null', `h=${S('p')}`]);
  assert.equal(pairs, pass.pairsWritten);
  assert.equal(step.lsm.memtableEntryCount(), one.lsm.memtableEntryCount());
  for (let n = 0; n < 7; n++)
    for (const [field, values] of Object.entries(fields))
      for (const value of values) {
        const key = `${field}\x1F${S(value)}`;
        assert.deepEqual(step.lsm.readPostingList(rev(n), key, []), one.lsm.readPostingList(rev(n), key, []));
      }
  // The records are the ones indexing reads.
  step.index.getOrAssignInt(U(0));
  assert.deepEqual(step.index.getEntityFieldValues(U(0), 'f'), ['a', 'c']);
});

test('reverse backfill owed after a heal until a pass completes; empty index', () => {
  assert.equal(setup().index.backfillReverseRecordsChunk(null, null, null),
    '{"complete":true,"fieldsCompleted":0,"nextField":null,"nextValue":null,"pairsWritten":0,"valuesScanned":0}');
  const { index, lsm } = setup();
  assert.equal(index.reverseBackfillOwed(), false);
  // Entity 1 predates reverse records: its posting has no record.
  assert.equal(index.getOrAssignInt(U(1)), 0n);
  lsm.insert('f', S('a'), 0);
  lsm.insert('f', S('c'), 5);
  index.loadFieldRegistry('{"fields":["f"]}');
  index.addToIndex(U(1), '{"metadata":{"f":"b"}}');
  assert.equal(JSON.parse(index.getStats()).reverseIndex.heals, 1);
  assert.equal(index.reverseBackfillOwed(), true);
  const r = JSON.parse(index.backfillReverseRecordsChunk('f', null, 1));
  assert.equal(r.complete, false);
  assert.equal(index.reverseBackfillOwed(), true);
  while (!JSON.parse(index.backfillReverseRecordsChunk(null, null, null)).complete);
  assert.equal(index.reverseBackfillOwed(), false);
  assert.equal(JSON.parse(index.getStats()).reverseIndex.backfillComplete, true);
  // A swapped-in generation owes it again.
  index.beginShadowGeneration(new NativeLsmEngine());
  index.swapShadowGeneration();
  assert.equal(index.reverseBackfillOwed(), true);
});
