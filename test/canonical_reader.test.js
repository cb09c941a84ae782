'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');
const { writeFile, writeGz, entityDir, makeRoot } = require('./support/canonical_tree');

const { CanonicalReader } = engine;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-canonical-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

const ALL = { readVectors: true, includeVectorData: true, readMetadata: true, includeMetadataJson: true, includeOrphans: false };
const err = (code, text) => `CanonicalReaderError: ${code}: ${text}`;

async function rejectsWith(promise, code, message) {
  await assert.rejects(promise, (e) => {
    assert.ok(e instanceof Error);
    assert.equal(e.message, message);
    assert.equal(e.code, code);
    return true;
  });
}

function noun(root, shard, id, metadata = { noun: 'thing' }, vectors = null) {
  const dir = entityDir(root, 'nouns', shard, id);
  if (metadata !== null) writeFile(path.join(dir, 'metadata.json'), JSON.stringify(metadata));
  if (vectors !== null) writeFile(path.join(dir, 'vectors.json'), JSON.stringify(vectors));
}

test('class surface, open and info', () => {
  throwsWith(() => new CanonicalReader(), 'GenericFailure',
    'CanonicalReaderError: INVALID_ARGUMENT: use CanonicalReader.open(root) to create an instance');
  assert.deepEqual(Object.getOwnPropertyNames(CanonicalReader.prototype).filter((n) => n !== 'constructor'),
    ['close', 'counts', 'info', 'metadataBatch', 'metadataBatchAsync', 'nounPage', 'nounPageAsync', 'verbPage', 'verbPageAsync']);
  throwsWith(() => CanonicalReader.open(7), 'StringExpected', 'Failed to convert napi value Number 7 into rust type `String`');
  const missing = path.join(tmp, 'missing');
  throwsWith(() => CanonicalReader.open(missing), 'GenericFailure', err('ROOT_NOT_A_KORVEL', `${missing} does not exist`));
  const empty = fs.mkdtempSync(path.join(tmp, 'empty-'));
  throwsWith(() => CanonicalReader.open(empty), 'GenericFailure',
    err('ROOT_NOT_A_KORVEL', `${empty} holds no entities/ tree — not a tavrin FileSystemStorage root`));

  const root = makeRoot(tmp);
  for (const shard of ['00', '0a', '0A', 'ff']) fs.mkdirSync(entityDir(root, 'nouns', shard, ''), { recursive: true });
  fs.mkdirSync(entityDir(root, 'verbs', 'zz', ''), { recursive: true });
  writeFile(path.join(root, '_system', 'generation.json'), '{"generation": "7"}');
  let reader = CanonicalReader.open(root);
  assert.ok(reader instanceof CanonicalReader);
  assert.deepEqual(Object.keys(reader.info()), ['root', 'nounShardCount', 'verbShardCount']);
  writeFile(path.join(root, '_system', 'generation.json'), '{"generation": 7}');
  reader = CanonicalReader.open(root);
  const info = reader.info();
  assert.deepEqual(info, { root, committedGeneration: 7, nounShardCount: 4, verbShardCount: 0 });
  assert.deepEqual(Object.keys(info), ['root', 'committedGeneration', 'nounShardCount', 'verbShardCount']);
  assert.equal(reader.close(), undefined);
  assert.equal(reader.close(), undefined);
  fs.rmSync(path.join(root, '_system'), { recursive: true });
  assert.deepEqual(reader.info(), info, 'info reports what open saw');
  assert.equal(reader.nounPage(null, 1, ALL).records.length, 0, 'a closed reader keeps working');
  throwsWith(() => CanonicalReader.prototype.info.call({}), 'InvalidArg',
    'Failed to unwrap exclusive reference of `CanonicalReaderNapi` type from napi value');
});

test('pages: rows, cursors and counters', async () => {
  const root = makeRoot(tmp);
  noun(root, '00', 'a', { noun: 'person', _fmt: 2, metadata: {}, createdAt: { seconds: 7 }, visibility: '' }, { vector: [3, 4] });
  noun(root, '00', 'b', { noun: 'place' });
  noun(root, '01', 'c', { noun: 'event', createdAt: 5 }, { vector: [0, 0, 0] });
  const reader = CanonicalReader.open(root);

  const first = reader.nounPage(undefined, 2, ALL);
  assert.deepEqual(Object.keys(first), ['records', 'nextCursor', 'hasMore', 'shardsVisited', 'idDirsSeen', 'orphansSkipped', 'legsRead']);
  assert.deepEqual(first.records.map((r) => r.id), ['a', 'b']);
  assert.equal(first.nextCursor, 'cn1:0:b');
  assert.equal(first.hasMore, true);
  assert.deepEqual([first.shardsVisited, first.idDirsSeen, first.orphansSkipped, first.legsRead], [2, 3, 0, 5]);
  assert.deepEqual(first.records[0], {
    id: 'a', shard: 0, identityPresent: true, vectorLegPresent: true, vectorState: 'real', dims: 2, vector: [3, 4],
    recordFormat: 'nested-bag-v2', visibility: '', visibilityExplicit: true, nounType: 'person', createdAt: 7000,
    metadataJson: JSON.stringify({ noun: 'person', _fmt: 2, metadata: {}, createdAt: { seconds: 7 }, visibility: '' }),
  });
  assert.deepEqual(Object.keys(first.records[1]), ['id', 'shard', 'identityPresent', 'vectorLegPresent', 'vectorState', 'dims',
    'recordFormat', 'visibility', 'visibilityExplicit', 'nounType', 'metadataJson']);
  assert.equal(first.records[1].vectorState, 'absent-leg');

  const second = reader.nounPage(first.nextCursor, 2, ALL);
  assert.deepEqual(second.records.map((r) => r.id), ['c']);
  assert.equal(second.hasMore, false);
  assert.equal('nextCursor' in second, false, 'no cursor, no property');
  assert.equal(second.records[0].vectorState, 'zero-norm');
  assert.equal(second.records[0].shard, 1);

  const asyncFirst = await reader.nounPageAsync(null, 2, ALL);
  assert.deepEqual(asyncFirst, first);
  assert.deepEqual((await reader.verbPageAsync(null, 5, ALL)).records, []);

  const bare = reader.nounPage(null, 10, { ...ALL, readVectors: false, readMetadata: false });
  assert.equal(bare.legsRead, 0);
  assert.deepEqual(bare.records.map((r) => [r.vectorState, r.recordFormat, r.vectorLegPresent]),
    [['unread', 'unread', true], ['unread', 'unread', false], ['unread', 'unread', true]]);
});

test('a torn record stops the page with the cursor to resume after it', async () => {
  const root = makeRoot(tmp);
  noun(root, '00', 'a');
  noun(root, '00', 'b');
  noun(root, '00', 'c');
  const torn = path.join(entityDir(root, 'nouns', '00', 'b'), 'metadata.json');
  writeFile(torn, '{"noun": ');
  const reader = CanonicalReader.open(root);
  let caught;
  try {
    reader.nounPage(null, 10, ALL);
  } catch (e) {
    caught = e;
  }
  assert.equal(caught.code, 'GenericFailure');
  assert.match(caught.message, new RegExp(`^CanonicalReaderError: TORN_RECORD: ${torn.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} cannot be decoded: `));
  assert.ok(caught.message.endsWith(" (resume after this row with cursor 'cn1:0:b')"), caught.message);
  const cursor = caught.message.match(/cursor '([^']+)'\)$/)[1];
  assert.deepEqual(reader.nounPage(cursor, 10, ALL).records.map((r) => r.id), ['c']);
  await assert.rejects(reader.nounPageAsync(null, 10, ALL), (e) => e.message === caught.message && e.code === 'GenericFailure');

  // A damaged compressed copy beside a good plain one is passed over.
  writeFile(torn, '{"noun": "fixed"}');
  writeFile(`${torn}.gz`, 'not gzip');
  assert.equal(reader.nounPage(null, 10, ALL).records[1].nounType, 'fixed');
});

test('bad cursors, limits and options', async () => {
  const root = makeRoot(tmp);
  noun(root, '00', 'a');
  const reader = CanonicalReader.open(root);
  const walk = " walk cursor (expected the 'cn1:' prefix) — cannot resume this walk; restart it without a cursor";
  const cursors = [
    ['cn1:-5:abc', "'cn1:-5:abc' carries a non-integer shard '-5'"],
    ['cn1:70000:abc', "'cn1:70000:abc' carries a non-integer shard '70000'"],
    ['cn1:300:abc', "'cn1:300:abc' names shard 300, outside 0-255"],
    ['cn1:5:', "'cn1:5:' carries an empty id"],
    ['cn1:5', `'cn1:5' is not a nouns${walk}`],
    ['cv1:5:abc', `'cv1:5:abc' is not a nouns${walk}`],
  ];
  for (const [cursor, text] of cursors) {
    throwsWith(() => reader.nounPage(cursor, 1, ALL), 'GenericFailure', err('INVALID_CURSOR', text));
    await rejectsWith(reader.nounPageAsync(cursor, 1, ALL), 'GenericFailure', err('INVALID_CURSOR', text));
  }
  const zero = err('INVALID_ARGUMENT', 'limit must be >= 1; a zero-row page cannot make progress');
  throwsWith(() => reader.nounPage('garbage', 0, ALL), 'GenericFailure', zero);
  await rejectsWith(reader.verbPageAsync('garbage', 0, ALL), 'GenericFailure', zero);
  assert.deepEqual(reader.nounPage('cn1:00:+', 1, ALL).records.map((r) => r.id), ['a'], 'a leading zero and a sign are read');

  // Conversions throw before any promise exists.
  throwsWith(() => reader.nounPageAsync(5, 1, ALL), 'StringExpected', 'Failed to convert napi value Number 5 into rust type `String`');
  throwsWith(() => reader.nounPage(null, '1', ALL), 'NumberExpected', 'Failed to convert napi value String into rust type `u32`');
  const options = [
    [{ readVectors: true }, 'InvalidArg', 'Missing field `includeVectorData`'],
    [{ ...ALL, readVectors: 1 }, 'BooleanExpected', 'Failed to convert napi value into rust type `bool` on CanonicalPageOptionsJs.readVectors'],
    [{ ...ALL, includeOrphans: null }, 'BooleanExpected', 'Failed to convert napi value into rust type `bool` on CanonicalPageOptionsJs.includeOrphans'],
    [{ ...ALL, readMetadata: undefined }, 'InvalidArg', 'Missing field `readMetadata`'],
    [undefined, 'ObjectExpected', 'Failed to get property with field `readVectors` on CanonicalPageOptionsJs.readVectors'],
  ];
  for (const [value, code, message] of options) {
    throwsWith(() => reader.nounPage(null, 1, value), code, message);
    throwsWith(() => reader.verbPageAsync(null, 1, value), code, message);
  }
});

test('orphans, upper-case shards and non-entities', () => {
  const root = makeRoot(tmp);
  noun(root, '00', 'a');
  noun(root, '00', 'orphan', null, { vector: [1] });
  writeFile(entityDir(root, 'nouns', '00', 'file'), 'not an entity');
  noun(root, '0A', 'upper');
  noun(root, '01', 'B');
  noun(root, '01', 'a');
  fs.symlinkSync(entityDir(root, 'nouns', '01', 'a'), entityDir(root, 'nouns', '00', 'link'));
  const reader = CanonicalReader.open(root);
  const page = reader.nounPage(null, 10, ALL);
  assert.deepEqual(page.records.map((r) => `${r.shard}:${r.id}`), ['0:a', '1:B', '1:a']);
  assert.equal(page.orphansSkipped, 1);
  const kept = reader.nounPage(null, 10, { ...ALL, includeOrphans: true });
  const orphan = kept.records.find((r) => r.id === 'orphan');
  assert.equal(orphan.identityPresent, false);
  assert.equal(orphan.recordFormat, 'unread');
  assert.equal(orphan.visibility, 'public');
  assert.equal('metadataJson' in orphan, false);
});

test('counts in each ledger shape, and their refusals', () => {
  const shapes = [
    [{ totalNounCount: 5, totalVerbCount: 2 }, { shape: 'v1-legacy', totalNounCount: 5, totalVerbCount: 2, entityCountsJson: '{}', verbCountsJson: '{}' }],
    [{ totalNounCount: 5, totalVerbCount: 2, totalNounCountAll: 9, totalVerbCountAll: 3 },
      { shape: 'v2-all', totalNounCount: 5, totalVerbCount: 2, totalNounCountAll: 9, totalVerbCountAll: 3, entityCountsJson: '{}', verbCountsJson: '{}' }],
    [{ lastUpdated: 't', totalVectoredNounCount: 4, totalVerbCountAll: 3, totalNounCountAll: 9, totalVerbCount: 2, totalNounCount: 5,
      allCountsSuspect: false, entityCounts: { person: 3, place: 'x', event: 2.5 } },
    { shape: 'v3-vectored', totalNounCount: 5, totalVerbCount: 2, totalNounCountAll: 9, totalVerbCountAll: 3, totalVectoredNounCount: 4,
      allCountsSuspect: false, entityCountsJson: '{"event":2.5,"person":3.0}', verbCountsJson: '{}', lastUpdated: 't' }],
  ];
  for (const [ledger, want] of shapes) {
    const root = makeRoot(tmp);
    writeGz(path.join(root, '_system', 'counts.json'), JSON.stringify(ledger));
    const counts = CanonicalReader.open(root).counts();
    assert.deepEqual(counts, want);
    assert.deepEqual(Object.keys(counts), Object.keys(want), 'properties in their order');
  }
  const root = makeRoot(tmp);
  const reader = CanonicalReader.open(root);
  const ledger = path.join(root, '_system', 'counts.json');
  throwsWith(() => reader.counts(), 'GenericFailure', err('COUNTS_ABSENT',
    `${ledger} does not exist — this store has no count ledger; that is a condition to handle, not a store of zero rows`));
  writeFile(ledger, '{"totalNounCount": "5", "totalVerbCount": 2, "zeta": 1, "alpha": null}');
  throwsWith(() => reader.counts(), 'GenericFailure', err('UNKNOWN_COUNTS_SHAPE',
    `${ledger} matches no known counts.json shape (v1-legacy / v2-all / v3-vectored); keys present: [alpha, totalNounCount, totalVerbCount, zeta]. Refusing to guess — a missing scalar is a legacy file, never a zero`));
});

// The shard of a non-UUID id: the low byte of 32-bit FNV-1a over its UTF-16
// code units.
function fnvShard(id) {
  let h = 2166136261;
  for (let i = 0; i < id.length; i++) h = Math.imul(h ^ id.charCodeAt(i), 16777619) >>> 0;
  return (h & 0xff).toString(16).padStart(2, '0');
}

test('metadata batches', async () => {
  const root = makeRoot(tmp);
  const uuid = '0A1B2C3D-0000-4000-8000-000000000000';
  writeFile(path.join(entityDir(root, 'nouns', '0a', uuid), 'metadata.json'), '{"_fmt": 2, "metadata": {}}');
  const compressed = '{ "_fmt": 2.0,\n "metadata": {} }';
  for (const id of ['person-1', 'é😀', 'a:b']) writeGz(path.join(entityDir(root, 'nouns', fnvShard(id), id), 'metadata.json'), compressed);
  const reader = CanonicalReader.open(root);
  const rows = reader.metadataBatch('noun', [uuid, 'missing', 'person-1', 'é😀', 'a:b', uuid]);
  assert.deepEqual(rows[0], { id: uuid, found: true, recordJson: '{"_fmt": 2, "metadata": {}}', recordFormat: 'nested-bag-v2' });
  assert.deepEqual(rows[1], { id: 'missing', found: false, recordFormat: 'unread' });
  assert.deepEqual(Object.keys(rows[1]), ['id', 'found', 'recordFormat']);
  for (const row of rows.slice(2, 5)) assert.deepEqual(row, { id: row.id, found: true, recordJson: compressed, recordFormat: 'legacy-flat' });
  assert.deepEqual(rows[5], rows[0]);
  assert.deepEqual(await reader.metadataBatchAsync('noun', [uuid, 'missing']), rows.slice(0, 2));
  assert.deepEqual(reader.metadataBatch('verb', [uuid]), [{ id: uuid, found: false, recordFormat: 'unread' }]);

  for (const kind of ['Noun', 'edge']) {
    throwsWith(() => reader.metadataBatch(kind, []), 'GenericFailure', err('INVALID_ARGUMENT', `kind must be 'noun' or 'verb', got '${kind}'`));
    throwsWith(() => reader.metadataBatchAsync(kind, []), 'GenericFailure', err('INVALID_ARGUMENT', `kind must be 'noun' or 'verb', got '${kind}'`));
  }
  throwsWith(() => reader.metadataBatch('noun', [uuid, '', uuid]), 'GenericFailure', err('INVALID_ARGUMENT', 'id is required for sharding'));
  await rejectsWith(reader.metadataBatchAsync('noun', ['../x']), 'GenericFailure',
    err('INVALID_ARGUMENT', 'id path component "../x" is not a single file name'));
  throwsWith(() => reader.metadataBatch('noun', 'x'), 'InvalidArg', 'Given napi value is not an array');

  // A damaged compressed copy alone fails the batch.
  writeFile(path.join(entityDir(root, 'nouns', '0a', uuid), 'metadata.json.gz'), 'damaged');
  fs.rmSync(path.join(entityDir(root, 'nouns', '0a', uuid), 'metadata.json'));
  assert.throws(() => reader.metadataBatch('noun', [uuid]), (e) => e.message.startsWith(err('TORN_RECORD', '')) && e.code === 'GenericFailure');
});
