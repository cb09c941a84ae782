'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');

const { NativeEntityIdMapper } = engine;
const refusal = (method, twin) =>
  `${method}: this mapper is IdSpace::U64 (entity ints may exceed 2^53) — use ${twin} instead, which returns / accepts a BigInt`;

test('id space of the constructor', () => {
  assert.equal(new NativeEntityIdMapper().idSpace(), 'u32');
  assert.equal(new NativeEntityIdMapper(null).idSpace(), 'u32');
  assert.equal(new NativeEntityIdMapper(undefined).idSpace(), 'u32');
  assert.equal(new NativeEntityIdMapper('U64').idSpace(), 'u64');
  assert.equal(new NativeEntityIdMapper('u64').idSpace(), 'u64');
  throwsWith(() => new NativeEntityIdMapper('u128'), 'GenericFailure', 'idSpace must be "u32" or "u64", got "u128"');
  throwsWith(() => new NativeEntityIdMapper(' u64'), 'GenericFailure', 'idSpace must be "u32" or "u64", got " u64"');
  throwsWith(() => new NativeEntityIdMapper(64), 'StringExpected',
    'Failed to convert napi value Number 64 into rust type `String`');
});

test('members keep byte order and a read-only size getter', () => {
  assert.deepEqual(Object.keys(NativeEntityIdMapper.prototype), [
    'clear', 'getInt', 'getIntBig', 'getOrAssign', 'getOrAssignBig', 'getStats', 'getUuid',
    'getUuidBig', 'has', 'idSpace', 'intsToUuids', 'intsToUuidsBig', 'isDirty', 'loadFromJson',
    'mapperBatchCounters', 'mapperGetIntBatch', 'remove', 'saveToJson', 'size', 'sizeBig',
    'uuidsToInts', 'uuidsToIntsBig']);
  const size = Object.getOwnPropertyDescriptor(NativeEntityIdMapper.prototype, 'size');
  assert.equal(typeof size.get, 'function');
  assert.equal(size.set, undefined);
});

test('minting, lookups and removal in U32', () => {
  const m = new NativeEntityIdMapper();
  assert.deepEqual(['a', 'b', 'c'].map((u) => m.getOrAssign(u)), [1, 2, 3]);
  assert.equal(m.getOrAssignBig('a'), 1n);
  assert.equal(m.getInt('b'), 2);
  assert.equal(m.getInt('zz'), null);
  assert.equal(m.getIntBig('c'), 3n);
  assert.equal(m.getUuid(2), 'b');
  assert.equal(m.getUuid(9), null);
  assert.equal(m.getUuidBig(2n ** 64n + 1n), 'a');
  throwsWith(() => m.getUuidBig(-1n), 'GenericFailure', 'NativeEntityIdMapper: BigInt must be non-negative');
  assert.equal(m.has('a'), true);
  assert.equal(m.size, 3);
  assert.equal(m.sizeBig(), 3n);
  assert.equal(m.remove('a'), true);
  assert.equal(m.remove('a'), false);
  assert.equal(m.has('a'), false);
  m.clear();
  assert.equal(m.size, 0);
});

test('batch conversions', () => {
  const m = new NativeEntityIdMapper();
  assert.deepEqual(m.uuidsToInts(['a', 'b', 'a']), [1, 2, 1]);
  assert.equal(m.isDirty(), true);
  assert.deepEqual(m.intsToUuids([1, 7, 2]), ['a', 'b']);
  assert.deepEqual(m.uuidsToIntsBig(['b', 'c']), [2n, 3n]);
  assert.deepEqual(m.intsToUuidsBig([3n, 1n]), ['c', 'a']);
  throwsWith(() => m.intsToUuidsBig([1n, -1n]), 'GenericFailure', 'NativeEntityIdMapper: BigInt must be non-negative');
  throwsWith(() => m.intsToUuidsBig([1n, 'x']), 'BigintExpected', '');
  throwsWith(() => m.uuidsToInts('a'), 'InvalidArg', 'Given napi value is not an array');
});

test('U64 refuses the number forms after converting their arguments', () => {
  const m = new NativeEntityIdMapper('u64');
  const cases = [
    [() => m.getInt('a'), 'getInt', 'getIntBig'],
    [() => m.getOrAssign('a'), 'getOrAssign', 'getOrAssignBig'],
    [() => m.getUuid(1), 'getUuid', 'getUuidBig'],
    [() => m.intsToUuids([1]), 'intsToUuids', 'intsToUuidsBig'],
    [() => m.uuidsToInts(['a']), 'uuidsToInts', 'uuidsToIntsBig'],
    [() => m.size, 'size', 'sizeBig'],
  ];
  for (const [fn, method, twin] of cases) throwsWith(fn, 'GenericFailure', refusal(method, twin));
  // A conversion failure is reported before the refusal.
  throwsWith(() => m.getInt(5), 'StringExpected', 'Failed to convert napi value Number 5 into rust type `String`');
  assert.equal(m.getOrAssignBig('a'), 1n);
  assert.equal(m.sizeBig(), 1n);
  assert.equal(m.getStats().idSpace, 'u64');
});

test('mapperGetIntBatch and its counters', () => {
  const m = new NativeEntityIdMapper();
  m.getOrAssign('a');
  const absent = m.mapperGetIntBatch(['a', 'x'], false);
  assert.equal(absent.ints.length, 16);
  assert.equal(absent.ints.readBigUInt64LE(0), 1n);
  assert.equal(absent.ints.readBigUInt64LE(8), 0n);
  assert.deepEqual([...absent.found], [1, 0]);
  assert.deepEqual([absent.resolved, absent.minted, absent.absent], [1, 0, 1]);
  const minted = m.mapperGetIntBatch(['a', 'x', 'x'], true);
  assert.deepEqual([...minted.found], [1, 1, 1]);
  assert.deepEqual([minted.resolved, minted.minted, minted.absent], [2, 1, 0]);
  assert.equal(minted.ints.readBigUInt64LE(8), 2n);
  const empty = m.mapperGetIntBatch([], true);
  assert.equal(empty.ints.length, 0);
  assert.equal(empty.found.length, 0);
  assert.deepEqual(m.mapperBatchCounters(), { pages: 3n, rows: 5n, refused: 0n });
  throwsWith(() => m.mapperGetIntBatch(['a']), 'BooleanExpected', 'Failed to convert napi value into rust type `bool`');
});

test('statistics, JSON save and load', () => {
  const m = new NativeEntityIdMapper();
  for (let i = 0; i < 10; i++) m.getOrAssign(`e${i}`);
  const stats = m.getStats();
  assert.deepEqual(Object.keys(stats), ['mappings', 'nextId', 'dirty', 'memoryEstimate', 'idSpace',
    'mappingsBig', 'nextIdBig', 'memoryEstimateBig']);
  assert.equal(stats.memoryEstimate, 560);
  assert.equal(stats.memoryEstimateBig, 560n);
  const text = m.saveToJson();
  assert.equal(m.isDirty(), true);
  const copy = new NativeEntityIdMapper('u64');
  copy.loadFromJson(text);
  assert.equal(copy.isDirty(), false);
  assert.equal(copy.idSpace(), 'u32');
  assert.equal(copy.getInt('e3'), 4);
  assert.equal(copy.getStats().nextId, 11);
  assert.equal(copy.saveToJson(), text);
  assert.throws(() => copy.loadFromJson('{"uuidToInt": 5}'), (e) => e.code === 'GenericFailure');
  assert.equal(copy.getInt('e3'), 4, 'a failed load leaves the mapper as it was');
});
