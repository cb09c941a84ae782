'use strict';
// NativeMetadataIndex: entity writes, extraction and the id mapper passed
// through.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');
const { freshMapper, storeDirs, uuid, uuidText } = require('./support/binary_id_mapper');

const { NativeMetadataIndex, NativeBinaryIdMapper } = engine;
const EMPTY = '{"dirtyFieldIndexes":[],"dirtyFieldRegistry":false,"newFields":[]}';

function indexWithMapper() {
  const index = new NativeMetadataIndex();
  const { mapper } = freshMapper(NativeBinaryIdMapper, { idSpace: 'u32' });
  index.setIdMapper(mapper);
  return { index, mapper };
}

test('without a mapper: lookups answer empty, minting is refused', () => {
  const index = new NativeMetadataIndex();
  const u = uuidText(uuid(1));
  assert.equal(index.intToUuid(0), null);
  assert.equal(index.uuidToInt(u), null);
  assert.equal(index.uuidToIntBig(u), null);
  assert.deepEqual(index.intsToUuids([0, 1]), []);
  assert.equal(index.entityIdMapperSize(), 0);
  assert.equal(index.entityIdMapperSizeBig(), 0n);
  throwsWith(() => index.getOrAssignInt(u), 'GenericFailure', 'id mapper not injected');
  const absent = index.mapperGetIntBatch([u, 'nope'], false);
  assert.deepEqual([absent.resolved, absent.minted, absent.absent], [0, 0, 2]);
  assert.deepEqual([...absent.found], [0, 0]);
  assert.throws(() => index.mapperGetIntBatch([u], true),
    (e) => e.message.startsWith('mapperGetIntBatch: minting index 0 (') && e.message.includes('id mapper not injected'));
  // Nothing indexable needs no mapper; anything else does.
  assert.equal(index.addToIndex(u, '{"x":null}'), EMPTY);
  throwsWith(() => index.addToIndex(u, '{"a":"b"}'), 'GenericFailure',
    'entity id allocation failed: id mapper not injected');
  assert.equal(index.currentGeneration(), 0n);
});

test('mapper pass-through', () => {
  const { index, mapper } = indexWithMapper();
  const [a, b, c] = [1, 2, 3].map((n) => uuidText(uuid(n)));
  assert.equal(index.getOrAssignInt(a), 0n);
  assert.equal(index.getOrAssignInt(b), 1n);
  assert.equal(mapper.getInt(uuid(2)), 1);  // shared with the mapper object
  assert.equal(index.uuidToInt(b), 1);
  assert.equal(index.uuidToIntBig(b), 1n);
  assert.equal(index.uuidToInt('not a uuid'), null);
  throwsWith(() => index.getOrAssignInt('not a uuid'), 'GenericFailure',
    'invalid UUID string not a uuid: expected 32 hex digits (hyphens optional)');
  assert.equal(index.intToUuid(1), b);
  assert.equal(index.intToUuidBig(1n), b);
  assert.equal(index.intToUuidBig((1n << 64n) + 1n), b);
  throwsWith(() => index.intToUuidBig(-1n), 'GenericFailure', 'intToUuidBig: BigInt must be non-negative');
  assert.deepEqual(index.intsToUuids([1, 7, 0]), [b, a]);
  assert.deepEqual(index.intsToUuidsBig([0n, 1n]), [a, b]);
  throwsWith(() => index.intsToUuidsBig([0n, -1n]), 'GenericFailure', 'intsToUuidsBig: BigInt must be non-negative');
  assert.equal(index.entityIdMapperSize(), 2);

  // A page with a non-UUID at index 2 is refused whole when minting.
  const page = [a, c, 'zz', uuidText(uuid(9))];
  assert.throws(() => index.mapperGetIntBatch(page, true),
    (e) => e.message.startsWith('mapperGetIntBatch: REFUSED the whole page at index 2 (zz) \u2014 not a UUID'));
  assert.equal(index.entityIdMapperSize(), 2);
  assert.deepEqual(index.mapperBatchCounters(), { pages: 0n, rows: 0n, refused: 1n });
  const read = index.mapperGetIntBatch(page, false);
  assert.deepEqual([read.resolved, read.minted, read.absent], [1, 0, 3]);
  assert.deepEqual([...read.found], [1, 0, 0, 0]);
  const minted = index.mapperGetIntBatch([a, c, c], true);
  assert.deepEqual([minted.resolved, minted.minted, minted.absent], [2, 1, 0]);
  assert.deepEqual([...minted.found], [1, 1, 1]);
  assert.equal(minted.ints.readBigUInt64LE(8), 2n);
  assert.equal(minted.ints.readBigUInt64LE(16), 2n);
  const empty = index.mapperGetIntBatch([], true);
  assert.equal(empty.ints.length, 0);
  assert.deepEqual(index.mapperBatchCounters(), { pages: 3n, rows: 7n, refused: 1n });
});

test('addToIndex and removeFromIndex: summaries, round trip and refusals', () => {
  const { index } = indexWithMapper();
  const u = uuidText(uuid(1));
  assert.equal(index.addToIndex(u, '{"name":"Ann","tags":["red","blue"]}', 5n),
    '{"dirtyFieldIndexes":["name","tags","__words__"],"dirtyFieldRegistry":true,' +
    '"newFields":["name","tags","__words__"]}');
  const n = index.uuidToInt(u);
  assert.deepEqual(index.getEntityFieldValues(u, 'tags'), ['blue', 'red']);
  assert.deepEqual(index.getEntityFieldValues(u, 'nothing'), []);
  assert.equal(index.getEntityFieldValues(uuidText(uuid(2)), 'tags'), null);
  assert.deepEqual(index.extractFieldNames('{"id":"x","name":"Ann","t":[]}'),
    ['__words__', 'name', 'system.id', 't']);

  // Refusals change nothing.
  const stats = index.getStats();
  for (const [args, message] of [
    [[u, '{"a":', 5n], /^Invalid entity JSON: /],
    [[u, '{"system.x":1}', 5n], /^user metadata field 'system.x' would forge/],
    [[u, '{"a":"b"}', -1n], /^NativeMetadataIndex: commitGeneration must be a non-negative u64 BigInt$/],
    [[u, '{"a":"b"}', 1n << 64n], /^NativeMetadataIndex: commitGeneration must be a non-negative u64 BigInt$/],
  ]) {
    assert.throws(() => index.addToIndex(...args), (e) => e.code === 'GenericFailure' && message.test(e.message));
  }
  assert.equal(index.getStats(), stats);
  assert.equal(index.currentGeneration(), 1n);
  throwsWith(() => index.addToIndex(u, 5), 'StringExpected', 'Failed to convert napi value Number 5 into rust type `String`');

  // An update in one commit generation keeps the int.
  assert.equal(index.removeFromIndex(u, undefined, 6n),
    '{"dirtyFieldIndexes":["__words__","name","tags"],"dirtyFieldRegistry":false,"newFields":[]}');
  assert.equal(index.uuidToInt(u), null);
  assert.equal(JSON.parse(index.getStats()).entityIntReservations.pending, 1);
  index.addToIndex(u, '{"name":"Bo"}', 6n);
  assert.equal(index.uuidToInt(u), n);
  assert.equal(JSON.parse(index.getStats()).entityIntReservations.pending, 0);
  // Another generation mints a new one.
  index.removeFromIndex(u, '{"name":"Bo"}', 7n);
  index.addToIndex(u, '{"name":"Bo"}', 8n);
  assert.notEqual(index.uuidToInt(u), n);
  assert.equal(index.removeFromIndex(uuidText(uuid(3)), null, null), EMPTY);
});

test('a removal fallback walk is narrated on stderr at doublings', () => {
  const dirs = storeDirs();
  const uuids = [100, 1, 2, 3, 4, 5].map((n) => uuidText(uuid(n)));
  const script = `
    const engine = require(${JSON.stringify(path.join(__dirname, '..', 'build', 'tavrin.node'))});
    const [first, ...rest] = ${JSON.stringify(uuids)};
    const index = new engine.NativeMetadataIndex();
    index.setIdMapper(engine.NativeBinaryIdMapper.create(
      { uuidToIntPath: ${JSON.stringify(dirs.uuidToIntPath)}, intToUuidPath: ${JSON.stringify(dirs.intToUuidPath)}, idSpace: 'u32' }));
    index.addToIndex(first, '{"k":"v"}');
    for (const u of rest) {
      index.getOrAssignInt(u);  // mapped, never indexed: no reverse record
      index.removeFromIndex(u);
    }
    process.stdout.write(JSON.parse(index.getStats()).reverseIndex.fallbackDeletes + '');
  `;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout, '5');
  const lines = child.stderr.trim().split('\n');
  assert.deepEqual(lines.map((l) => l.match(/delete fallback #(\d+): entity int (\d+) /).slice(1)),
    [['1', '1'], ['2', '2'], ['4', '4']]);
  assert.match(lines[0], /walked 1 field\(s\) \/ 1 value\(s\) to tombstone 0 posting\(s\) \(next fallback narrated at the next doubling\)$/);
});
