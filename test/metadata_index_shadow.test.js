'use strict';
// NativeMetadataIndex: shadow generations (begin, pages, dual writes, swap,
// abort, failure), the replayed tail and the posted-verb tally.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');
const { freshMapper, uuid, uuidText } = require('./support/binary_id_mapper');

const { NativeMetadataIndex, NativeBinaryIdMapper, NativeLsmEngine } = engine;
const U = (n) => uuidText(uuid(n));
const S = (text) => `\x0Bs${text}`;
const NO_SHADOW = 'swapShadowGeneration: no shadow generation is open';
const NO_PAGE_SHADOW =
  'applyCanonicalPageToShadow: no shadow generation is open \u2014 call beginShadowGeneration() first';
// The epoch counter of an engine opened over this manifest allows one more
// write.
const ONE_WRITE_LEFT = '[2,[],18446744073709551613]';

const dirs = [];
function freshDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-shadow-'));
  dirs.push(dir);
  return dir;
}
test.after(() => {
  for (const dir of dirs) fs.rmSync(dir, { recursive: true, force: true });
});

function indexWithMapper(options = {}) {
  const index = new NativeMetadataIndex(null, options.idSpace);
  index.setIdMapper(freshMapper(NativeBinaryIdMapper, { idSpace: options.idSpace ?? 'u32' }).mapper);
  return index;
}

test('shadow states: idle, open, failed; refused begins change nothing', () => {
  const index = indexWithMapper();
  const idle = () => {
    assert.equal(index.hasShadowGeneration(), false);
    assert.equal(index.shadowStats(), null);
    assert.deepEqual(index.shadowFilterFields(), []);
    assert.equal(index.shadowLogBarriers(), null);
    assert.equal(index.saveShadowFieldRegistry(), null);
    assert.equal(index.saveShadowFieldIndex('noun'), null);
  };
  idle();
  assert.equal(index.shadowFailure(), null);
  assert.equal(index.abortShadowGeneration(), false);
  throwsWith(() => index.swapShadowGeneration(), 'GenericFailure', NO_SHADOW);
  throwsWith(() => index.beginShadowGeneration({}), 'InvalidArg',
    'Failed to recover `NativeLsmEngine` type from napi value');
  throwsWith(() => index.beginShadowGeneration(new NativeLsmEngine({ idSpace: 'u64' })), 'GenericFailure',
    'beginShadowGeneration: IdSpace mismatch - metadata index is U32, shadow engine is U64');
  const busy = new NativeLsmEngine();
  busy.insert('f', 'v', 1);
  throwsWith(() => index.beginShadowGeneration(busy), 'GenericFailure',
    'beginShadowGeneration: the shadow engine already holds records - a generation must start EMPTY or ' +
    "the walk's counts describe something other than canonical");
  idle();

  // A memtable emptied by a flush counts as empty, whatever tables exist.
  busy.flush();
  assert.equal(busy.memtableEntryCount(), 0n);
  index.beginShadowGeneration(busy);
  assert.equal(index.hasShadowGeneration(), true);
  assert.equal(index.shadowStats(),
    '{"distinctValues":0,"fields":0,"memtableBytes":0,"memtableEntries":0,"postedVerbs":0}');
  assert.equal(index.shadowLogBarriers(), 0n);
  const registry = JSON.parse(index.saveShadowFieldRegistry());
  assert.deepEqual({ ...registry, lastUpdated: 0 },
    { fields: [], lastUpdated: 0, noun: 'FieldRegistry', totalFields: 0, version: 1 });
  throwsWith(() => index.beginShadowGeneration(new NativeLsmEngine()), 'GenericFailure',
    'beginShadowGeneration: a shadow generation is already open - abort it before starting another');
  throwsWith(() => index.clear(), 'GenericFailure',
    'clear(): a shadow generation is open \u2014 clearing the serving generation under it would leave the ' +
    'rebuild walk posting into state nothing serves. Abort the shadow first (abortShadowGeneration).');
  assert.equal(index.abortShadowGeneration(), true);
  idle();
  assert.equal(index.abortShadowGeneration(), false);
  // The engine stays usable by its own object.
  busy.insert('f', 'w', 2);
  assert.equal(busy.memtableEntryCount(), 1n);
});

test('canonical pages: summaries, statistics and one batch per page', () => {
  const index = indexWithMapper();
  const shadow = new NativeLsmEngine();
  // The length check comes before the failure and shadow checks.
  throwsWith(() => index.applyCanonicalPageToShadow([U(1), U(2), U(3)], ['{}', '{}']), 'GenericFailure',
    "applyCanonicalPageToShadow: 3 id(s) against 2 record(s) \u2014 a misaligned page would post one " +
    "entity's fields under another's int");
  throwsWith(() => index.applyCanonicalPageToShadow([], []), 'GenericFailure', NO_PAGE_SHADOW);
  assert.equal(index.getOrAssignInt(U(1)), 0n);
  index.beginShadowGeneration(shadow);

  const summary = (ids, records) => JSON.parse(index.applyCanonicalPageToShadow(ids, records));
  assert.deepEqual(summary([], []),
    { intIds: [], minted: 0, mintedIds: [], pairs: 0, posted: 0, rows: 0, skippedNoFields: 0, verbs: 0 });
  assert.equal(shadow.currentEpoch(), 1n, 'an empty page writes nothing');

  const page = summary(
    [U(1), U(2), U(2), U(3), U(4)],
    [
      '{"metadata":{"color":"Red","tags":["abc",7]}}',
      '{"metadata":{"color":"blue"}}',
      '{"metadata":{"color":"blue","size":5}}',  // the same id again
      '{"metadata":{}}',                          // no field
      '{"verb":"likes","weight":1}',
    ]);
  assert.deepEqual(page, {
    intIds: [0, 1, 1, 2, 3], minted: 3, mintedIds: [U(2), U(3), U(4)],
    pairs: 13, posted: 4, rows: 5, skippedNoFields: 1, verbs: 1,
  });
  assert.equal(shadow.currentEpoch(), 2n, 'one batch for the page');
  // Statistics count both rows of the repeated id.
  const color = JSON.parse(index.saveShadowFieldIndex('color'));
  assert.deepEqual(color.values, { [S('blue')]: 2, [S('red')]: 1 });
  assert.equal(color.multiValue, false);
  assert.equal(JSON.parse(index.saveShadowFieldIndex('tags')).multiValue, true);
  assert.deepEqual(index.shadowFilterFields(), ['color', 'tags', '__words__', 'size', 'verb', 'weight']);
  assert.equal(JSON.parse(index.shadowStats()).postedVerbs, 1);
  // A string "5" and a number 5 of one field are one text: not multi-valued.
  summary([U(5)], ['{"metadata":{"n":["5",5]}}']);
  assert.equal(JSON.parse(index.saveShadowFieldIndex('n')).multiValue, false);
  // The serving generation saw nothing.
  assert.deepEqual(index.getFilterFields(), []);

  // Invalid JSON in the second of three rows: the first row stays minted
  // and counted, nothing of the page reaches the engine.
  const entries = shadow.memtableEntryCount();
  const epoch = shadow.currentEpoch();
  assert.throws(() => index.applyCanonicalPageToShadow([U(6), U(7), U(8)],
    ['{"metadata":{"color":"green"}}', '{', '{"metadata":{"color":"green"}}']),
  (e) => e.code === 'GenericFailure' && e.message.startsWith('Invalid entity JSON: '));
  assert.equal(index.uuidToInt(U(6)), 5);
  assert.equal(index.uuidToInt(U(7)), 5 + 1);
  assert.equal(index.uuidToInt(U(8)), null, 'rows after the failing one mint nothing');
  assert.equal(JSON.parse(index.saveShadowFieldIndex('color')).values[S('green')], 1);
  assert.equal(shadow.memtableEntryCount(), entries);
  assert.equal(shadow.currentEpoch(), epoch);
  assert.equal(index.hasShadowGeneration(), true, 'a failing page keeps the shadow');

  // An id that is no UUID in the second of three rows: the first row is
  // minted and counted, the second and third are not counted, the third's
  // new field is not registered and its id is not minted.
  assert.throws(() => index.applyCanonicalPageToShadow([U(11), 'not a uuid', U(12)],
    ['{"metadata":{"color":"green"}}', '{"metadata":{"color":"green"}}', '{"metadata":{"late":"x"}}']),
  (e) => e.code === 'GenericFailure' &&
    e.message.startsWith("entity id mint failed for 'not a uuid': invalid UUID string not a uuid"));
  assert.equal(index.uuidToInt(U(11)), 7);
  assert.equal(index.uuidToInt(U(12)), null);
  assert.equal(JSON.parse(index.saveShadowFieldIndex('color')).values[S('green')], 2);
  assert.equal(index.saveShadowFieldIndex('late'), null);
  assert.equal(index.shadowFilterFields().includes('late'), false);
  assert.equal(shadow.currentEpoch(), epoch);

  // One UUID twice in a page, the second time without hyphens: minted once,
  // found the second time.
  const bare = U(9).replace(/-/g, '');
  const twice = summary([U(9), bare, U(10)], ['{"a":1}', '{"a":2}', '{"a":3}']);
  assert.deepEqual([twice.intIds, twice.minted, twice.mintedIds], [[8, 8, 9], 2, [U(9), U(10)]]);
});

test('a page the engine refuses: the first refused record, nothing written, rows counted', () => {
  // Row 3 refused at its posting (a field longer than a key part), or at
  // its reverse entry only (field and key fit alone, not joined).
  for (const [record, refusal] of [
    [JSON.stringify({ ['\u00e9'.repeat(40000)]: 1 }), '8 posting(s)): LsmEngine: field of 80000 bytes is longer'],
    [JSON.stringify({ ['f'.repeat(65530)]: 12345 }), '9 posting(s)): LsmEngine: value of 65538 bytes is longer'],
  ]) {
    const index = indexWithMapper();
    const shadow = new NativeLsmEngine();
    index.beginShadowGeneration(shadow);
    throwsWith(() => index.applyCanonicalPageToShadow([U(1), U(2), U(3)],
      ['{"a":"ok"}', JSON.stringify({ b: 'fine', c: ['x', 'y', 'z'] }), record]), 'GenericFailure',
    `shadow lsm insert_batch for a page of 3 row(s) (${refusal} than a table key part holds (65535 bytes)`);
    assert.equal(shadow.memtableEntryCount(), 0n);
    assert.equal(shadow.currentEpoch(), 1n);
    assert.equal(index.uuidToInt(U(3)), 2);
    assert.deepEqual(JSON.parse(index.saveShadowFieldIndex('c')).values, { [S('x')]: 1, [S('y')]: 1, [S('z')]: 1 });
    assert.equal(index.hasShadowGeneration(), true);
  }
});

test('swap: the shadow serves whole, counters move, the tail is captured', () => {
  const index = indexWithMapper();
  index.addToIndex(U(1), '{"metadata":{"old":"x"}}');
  const before = index.currentGeneration();
  const shadow = new NativeLsmEngine();
  index.beginShadowGeneration(shadow);
  index.applyCanonicalPageToShadow([U(1), U(2)],
    ['{"metadata":{"old":"y"}}', '{"verb":"likes"}']);
  const stats = JSON.parse(index.swapShadowGeneration());
  // The statistics describe the new serving generation.
  const fields = index.getFilterFields();
  assert.deepEqual(fields.filter((f) => f !== '__words__'), ['old', 'verb']);
  let distinct = 0;
  for (const f of fields) distinct += Object.keys(JSON.parse(index.saveFieldIndex(f)).values).length;
  assert.deepEqual(stats, {
    distinctValues: distinct, fields: fields.length, memtableBytes: Number(shadow.memtableBytes()),
    memtableEntries: Number(shadow.memtableEntryCount()), postedVerbs: 1,
  });
  assert.ok(stats.memtableEntries > 0);
  assert.equal(index.hasShadowGeneration(), false);
  assert.equal(index.currentGeneration(), before + 1n);
  assert.equal(index.fieldGeneration('old'), 2n, 'indexed once, then swapped');
  assert.equal(index.fieldGeneration('verb'), 1n, 'a field new to the index reads 1');
  assert.deepEqual(index.getIds('old', '"y"'), [U(1)]);
  assert.deepEqual(index.getIds('old', '"x"'), [], 'the old engine no longer serves');
  assert.equal(index.postedVerbCount(), 1n);
  assert.equal(index.postedVerbTallySeeded(), true);
  throwsWith(() => index.captureReplayedTailEnumeration(), 'GenericFailure',
    'capture_replayed_tail: already captured this open \u2014 a second capture would fold session writes ' +
    'the enumeration surface already counts');
  index.clear();
  assert.deepEqual(index.captureReplayedTailEnumeration().sort(), ['__words__', 'old', 'verb']);
});

test('dual writes mirror indexing and removal into the shadow', () => {
  const index = indexWithMapper();
  const shadow = new NativeLsmEngine();
  index.beginShadowGeneration(shadow);
  const reverse = (n) => `\x1Frev\x1F${n}`;
  const emptyList = new NativeLsmEngine().readPostingList('x', 'y', []);
  index.addToIndex(U(1), '{"metadata":{"color":"red","size":1},"verb":"likes"}');
  index.addToIndex(U(1), '{"metadata":{"color":"blue","size":1},"verb":"likes"}');
  const color = JSON.parse(index.saveShadowFieldIndex('color'));
  assert.deepEqual(color.values, { [S('blue')]: 1 }, 'the old value is evicted');
  assert.equal(JSON.parse(index.saveShadowFieldIndex('size')).values['\x0Bn1'], 2,
    'an unchanged value counts again');
  assert.equal(JSON.parse(index.shadowStats()).postedVerbs, 1, 'a verb indexed twice counts once');
  // A field the entity lost keeps its shadow postings.
  index.addToIndex(U(1), '{"metadata":{"color":"blue"},"verb":"likes"}');
  assert.equal(JSON.parse(index.saveShadowFieldIndex('size')).values['\x0Bn1'], 2);
  assert.notDeepEqual(shadow.readPostingList('size', '\x0Bn1', []), emptyList);

  index.removeFromIndex(U(1));
  assert.equal(JSON.parse(index.shadowStats()).postedVerbs, 0);
  // Indexed three times with blue, removed once.
  assert.deepEqual(JSON.parse(index.saveShadowFieldIndex('color')).values, { [S('blue')]: 1 });
  // Nothing of the removed entity is left in the shadow.
  for (const [field, value] of [[reverse(0), 'color\x1F\x0Bsblue'], [reverse(0), 'verb\x1F\x0Bslikes'],
    ['color', S('blue')], ['verb', S('likes')], ['size', '\x0Bn1']])
    assert.deepEqual(shadow.readPostingList(field, value, []), emptyList, JSON.stringify([field, value]));

  // Removal by int of an entity the shadow never saw writes nothing.
  const epoch = shadow.currentEpoch();
  index.applyShadowRemovalByInt(0n);
  index.applyShadowRemovalByInt(99n);
  assert.equal(shadow.currentEpoch(), epoch);
  assert.equal(index.hasShadowGeneration(), true);
});

test('a dual-write failure drops the shadow, leaves bulk load, and is reported once', () => {
  const cases = [
    { name: 'add', write: (index) => index.addToIndex(U(2), '{"metadata":{"a":"b"}}'),
      message: `dual-write add for entity '${U(2)}' (int 1): shadow lsm insert_batch (dual-write add): ` },
    { name: 'remove', write: (index) => index.removeFromIndex(U(1)),
      message: `dual-write remove for entity '${U(1)}' (int 0): shadow lsm delete_batch (dual-write remove): ` },
  ];
  const exhausted = 'LsmEngine: the epoch counter is exhausted (18446744073709551615); no further write can be ordered';
  for (const c of cases) {
    const index = indexWithMapper();
    const shadow = NativeLsmEngine.openWithDir(freshDir(), ONE_WRITE_LEFT);
    index.beginShadowGeneration(shadow);
    index.addToIndex(U(1), '{"metadata":{"a":"b"}}');  // the last epoch
    assert.equal(index.shadowLogBarriers(), 0n, `${c.name}: bulk load syncs nothing`);
    const syncs = JSON.parse(index.getStats()).rotatingLogFlushes;
    c.write(index);  // the serving write succeeds
    assert.equal(index.hasShadowGeneration(), false, c.name);
    assert.equal(index.shadowFailure(), c.message + exhausted);
    // Leaving bulk load synced the shadow's open logs.
    assert.ok(JSON.parse(index.getStats()).rotatingLogFlushes > syncs, c.name);
    throwsWith(() => index.swapShadowGeneration(), 'GenericFailure',
      'swapShadowGeneration: the build was ended by a dual-write failure                  and cannot be ' +
      `published: ${c.message}${exhausted}`);
    assert.equal(index.shadowFailure(), null);
    throwsWith(() => index.swapShadowGeneration(), 'GenericFailure', NO_SHADOW);
  }

  // A page after a failure reports it once, then finds no shadow; a new
  // begin clears a kept failure.
  const index = indexWithMapper();
  index.beginShadowGeneration(NativeLsmEngine.openWithManifest('[2,[],18446744073709551614]'));
  index.addToIndex(U(1), '{"metadata":{"a":"b"}}');
  const kept = index.shadowFailure();
  assert.ok(kept.startsWith(`dual-write add for entity '${U(1)}' (int 0): `));
  throwsWith(() => index.applyCanonicalPageToShadow([], []), 'GenericFailure',
    `applyCanonicalPageToShadow: the build was ended by a dual-write failure and cannot be continued: ${kept}`);
  throwsWith(() => index.applyCanonicalPageToShadow([], []), 'GenericFailure', NO_PAGE_SHADOW);
  index.addToIndex(U(2), '{"metadata":{"a":"c"}}');
  index.beginShadowGeneration(NativeLsmEngine.openWithManifest('[2,[],18446744073709551614]'));
  index.addToIndex(U(3), '{"metadata":{"a":"d"}}');
  assert.ok(index.shadowFailure() !== null);
  index.beginShadowGeneration(new NativeLsmEngine());
  assert.equal(index.shadowFailure(), null);
  // applyShadowRemovalByInt throws its failure and keeps the shadow.
  index.abortShadowGeneration();
  index.beginShadowGeneration(NativeLsmEngine.openWithManifest('[2,[],18446744073709551613]'));
  index.addToIndex(U(2), '{"metadata":{"a":"e"}}');
  throwsWith(() => index.applyShadowRemovalByInt(1n), 'GenericFailure',
    `shadow lsm delete_batch (dual-write remove): ${exhausted}`);
  assert.equal(index.hasShadowGeneration(), true);
  assert.equal(index.shadowFailure(), null);
});

test('swap syncs the shadow logs once, then the engine syncs every write', () => {
  const index = indexWithMapper();
  const dir = freshDir();
  const shadow = NativeLsmEngine.openWithDir(dir);
  index.beginShadowGeneration(shadow);
  const ids = [];
  const records = [];
  for (let i = 0; i < 50; i++) {
    ids.push(U(i));
    records.push(JSON.stringify({ metadata: { [`f${i % 7}`]: `v${i}` } }));
  }
  index.applyCanonicalPageToShadow(ids, records);
  assert.equal(index.shadowLogBarriers(), 0n);
  const logs = fs.readdirSync(path.join(dir, 'memtable')).filter((n) => /^memtable-shard-\d\d\.log$/.test(n));
  assert.ok(logs.length > 1);
  const syncs = JSON.parse(index.getStats()).rotatingLogFlushes;
  index.swapShadowGeneration();
  assert.equal(JSON.parse(index.getStats()).rotatingLogFlushes - syncs, logs.length,
    'one barrier per open shard log');
  assert.deepEqual(index.getIds('f3', '"v3"'), [U(3)]);
  const afterSwap = JSON.parse(index.getStats()).rotatingLogFlushes;
  index.addToIndex(U(100), '{"metadata":{"f0":"z"}}');
  assert.ok(JSON.parse(index.getStats()).rotatingLogFlushes > afterSwap, 'out of bulk load');
});

test('replayed tail: captured once from the replayed memtable, folded, cleared', () => {
  const dir = freshDir();
  {
    const e = NativeLsmEngine.openWithDir(dir);
    for (const n of [1, 2, 3]) e.insert('color', S('red'), n);
    e.insert('color', S('blue'), 4);
    e.delete('color', S('blue'), 4);  // only a deletion left
    e.insert('size', '\x0Bn1', 5);
    e.insert('\x1Frev\x1F5', 'size\x1F\x0Bn1', 5);
  }
  const index = new NativeMetadataIndex();
  index.setLsmEngine(NativeLsmEngine.openWithDir(dir));
  assert.equal(index.foldReplayedTail('color'), 0, 'nothing before a capture');
  assert.deepEqual(index.captureReplayedTailEnumeration().sort(), ['color', 'size']);
  throwsWith(() => index.captureReplayedTailEnumeration(), 'GenericFailure',
    'capture_replayed_tail: already captured this open \u2014 a second capture would fold session writes ' +
    'the enumeration surface already counts');
  assert.equal(index.foldReplayedTail('color'), 1);
  assert.deepEqual(JSON.parse(index.saveFieldIndex('color')).values, { [S('red')]: 3 });
  assert.deepEqual(index.getFilterFields(), ['color'], 'folding creates statistics');
  assert.equal(index.foldReplayedTail('color'), 1);
  assert.deepEqual(JSON.parse(index.saveFieldIndex('color')).values, { [S('red')]: 6 });
  index.clearReplayedTailField('color');
  assert.equal(index.foldReplayedTail('color'), 0);
  assert.equal(index.foldReplayedTail('nothing'), 0);
  assert.equal(index.saveFieldIndex('nothing'), null);
  assert.equal(JSON.parse(index.saveFieldRegistry()).totalFields, 1);
});

test('posted-verb tally: upkeep, seed and adoption', () => {
  const index = indexWithMapper();
  assert.equal(index.postedVerbCount(), 0n);
  assert.equal(index.postedVerbTallySeeded(), false);
  assert.equal(index.seedPostedVerbTally(), 0n);
  assert.equal(index.postedVerbTallySeeded(), true);
  index.addToIndex(U(1), '{"verb":"likes"}');
  index.addToIndex(U(1), '{"verb":"likes"}');
  index.addToIndex(U(2), '{"verb":"knows"}');
  assert.equal(index.postedVerbCount(), 2n);
  index.adoptPostedVerbTally(40n);
  assert.equal(index.postedVerbCount(), 40n);
  assert.equal(index.seedPostedVerbTally(), 2n);
  index.removeFromIndex(U(1));
  assert.equal(index.postedVerbCount(), 1n);
  for (const bad of [-1n, 2n ** 64n]) {
    throwsWith(() => index.adoptPostedVerbTally(bad), 'GenericFailure',
      'adoptPostedVerbTally: the sealed tally must be a non-negative u64 BigInt \u2014 refusing rather than ' +
      'adopting a truncated or negative count');
    assert.equal(index.postedVerbCount(), 1n);
  }
  index.clear();
  assert.equal(index.postedVerbTallySeeded(), false);
  index.adoptPostedVerbTally(0n);
  assert.equal(index.postedVerbTallySeeded(), true);
  index.adoptPostedVerbTally(2n ** 64n - 1n);
  assert.equal(index.postedVerbCount(), 2n ** 64n - 1n);
});

test('top noun types: counts by text, ties in byte order, limits', () => {
  const index = indexWithMapper();
  assert.equal(index.getTopNounTypes(5), '[]');
  let n = 0;
  for (const [type, times] of [['person', 3], ['place', 5], ['event', 3]])
    for (let i = 0; i < times; i++) index.addToIndex(U(n++), JSON.stringify({ type }));
  assert.equal(index.getTopNounTypes(10),
    '[{"count":5,"type":"place"},{"count":3,"type":"event"},{"count":3,"type":"person"}]');
  assert.equal(index.getTopNounTypes(1), '[{"count":5,"type":"place"}]');
  assert.equal(index.getTopNounTypes(0), '[]');
  assert.equal(index.getTopVerbTypes(3), '[]');
});

const EMPTY = '{"metadata":{}}';
// Generated documents with the shapes extraction treats apart: nested
// objects, arrays (repeated elements, one over the 10-element limit), a
// string and a number of one text, mixed types in one field, nulls,
// words, verbs, and records without an indexed field.
function generatedDocuments(count) {
  let seed = 11;
  const rand = (m) => {
    seed = (seed * 1103515245 + 12345) >>> 0;
    return (seed >>> 8) % m;
  };
  const words = ['amber', 'birch', 'cedar', 'delta', 'ember', 'fjord', 'grove'];
  const docs = [];
  for (let i = 0; i < count; i++) {
    const kind = rand(6);
    if (kind === 0) {
      docs.push(JSON.parse(EMPTY));
    } else if (kind === 1) {
      docs.push({ verb: ['likes', 'knows', 'owns'][rand(3)], weight: rand(4), source: `n${rand(20)}` });
    } else {
      const metadata = {
        code: rand(2) ? String(rand(6)) : rand(6),
        mixed: [`v${rand(3)}`, rand(3), rand(2) === 1, null][rand(4)],
        tags: Array.from({ length: rand(4) }, () => `t${rand(5)}`),
        nested: { city: `c${rand(9)}`, open: rand(2) === 1 },
        score: rand(1000) / 10,
        note: Array.from({ length: 1 + rand(4) }, () => words[rand(words.length)]).join(' '),
        createdAt: 1700000000000 + rand(5) * 3600000,
        // One text twice (not multi-valued), and two texts in a few rows.
        same: [String(rand(3)), rand(3)].map((v, k, both) => (k ? Number(both[0]) : v)),
        twin: rand(4) === 0 ? ['a', 'b'] : 'a',
      };
      if (rand(8) === 0) metadata.long = Array.from({ length: 12 }, (_, k) => k);
      docs.push({ noun: ['person', 'place', 'thing'][rand(3)], metadata });
    }
  }
  return docs.map((d) => JSON.stringify(d));
}

// Everything the serving generation answers, read through the public API.
function servedState(index, ids) {
  const sorted = (list) => list.slice().sort();
  const fields = sorted(index.getFilterFields());
  const state = { fields, stats: {}, postings: {}, reverse: {} };
  for (const field of fields) {
    const saved = JSON.parse(index.saveFieldIndex(field));
    delete saved.lastUpdated;
    state.stats[field] = saved;
    state.postings[field] = sorted(index.getFilterValues(field)).map((v) => [v, sorted(index.getIds(field, v))]);
    state.reverse[field] = ids.map((id) => index.getEntityFieldValues(id, field));
  }
  const filters = [{ 'system.type': 'person' }, { 'nested.city': 'c3' }, { code: 1 }, { code: '1' },
    { score: { greaterThan: 50 } }, { anyOf: [{ verb: 'likes' }, { tags: 't2' }] }];
  state.filters = filters.map((f) => sorted(index.getIdsForFilter(JSON.stringify(f), null, null, null)));
  state.text = ['amber', 'cedar grove', 'fjord'].map((q) => index.getIdsForTextQuery(q));
  state.nouns = index.getTopNounTypes(10);
  state.verbs = index.postedVerbCount();
  state.consistent = index.probeConsistency();
  state.phantoms = index.detectCrossBucketPhantoms(0);
  state.missing = index.entitiesMissingField(ids, 'tags');
  return state;
}

// Every row an engine holds, without the epochs (the two paths take
// different numbers of them); flushing takes the rows out of its reads.
function engineRows(engine) {
  const out = engine.flush();
  return engine.scanSstable(out.sstable).map(({ epoch, ...row }) => row);
}

test('a rebuild from pages serves exactly what addToIndex of the same entities serves', () => {
  const count = 300;
  const ids = Array.from({ length: count }, (_, i) => U(i));
  // Pages mint an int for every row, addToIndex only for rows with a
  // field: rows without one come last, so that both paths give every other
  // row the same int.
  const docs = generatedDocuments(count).sort((a, b) => (a === EMPTY) - (b === EMPTY));

  const plain = indexWithMapper();
  const plainEngine = new NativeLsmEngine();
  plain.setLsmEngine(plainEngine);
  for (let i = 0; i < count; i++) plain.addToIndex(ids[i], docs[i]);

  const rebuilt = indexWithMapper();
  const shadow = new NativeLsmEngine();
  rebuilt.beginShadowGeneration(shadow);
  // Pages of several sizes, one of a single row and one larger than the
  // shared pool splits.
  const sizes = [1, 7, 150, 3, 64];
  for (let first = 0, k = 0; first < count; k++) {
    const last = Math.min(count, first + sizes[k % sizes.length]);
    const page = JSON.parse(rebuilt.applyCanonicalPageToShadow(ids.slice(first, last), docs.slice(first, last)));
    assert.deepEqual(page.intIds.filter((n, k) => docs[first + k] !== EMPTY),
      ids.slice(first, last).map((id) => plain.uuidToInt(id)).filter((n) => n !== null));
    first = last;
  }
  rebuilt.swapShadowGeneration();

  const expected = servedState(plain, ids);
  assert.ok(expected.fields.length >= 10 && expected.filters.every((f) => f.length > 0),
    'the generated set reaches every read');
  assert.deepEqual(servedState(rebuilt, ids), expected);
  const rows = engineRows(plainEngine);
  assert.ok(rows.length > count);
  assert.deepEqual(engineRows(shadow), rows);
});
