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

test('texts that are not well-formed UTF-16 are refused wherever they become keys', () => {
  const m = new NativeEntityIdMapper();
  const lone = (i) => `String is not well-formed UTF-16: lone surrogate at index ${i}`;
  const methods = [
    (s) => m.getOrAssign(s), (s) => m.getOrAssignBig(s), (s) => m.getInt(s), (s) => m.getIntBig(s),
    (s) => m.has(s), (s) => m.remove(s), (s) => m.uuidsToInts(['ok', s]), (s) => m.uuidsToIntsBig([s]),
    (s) => m.mapperGetIntBatch([s], true),
    (s) => m.loadFromJson(`{"nextId":2,"uuidToInt":{"${s}":1},"intToUuid":{"1":"${s}"}}`),
  ];
  const texts = [['\uD800', 0], ['\uDBFF', 0], ['\uDC00', 0], ['ab\uDFFF', 2], ['\uDC00\uD800', 0], ['\uD83D\uDE00\uD800', 2]];
  for (const call of methods) {
    for (const [text, index] of texts) {
      // The JSON text puts the key after 26 characters.
      const at = call === methods[methods.length - 1] ? index + 26 : index;
      throwsWith(() => call(text), 'InvalidArg', lone(at));
    }
  }
  assert.equal(m.size, 0, 'nothing was minted or loaded');
  // Well-formed texts, U+FFFD itself among them, stay distinct keys.
  const keys = ['\uFFFD', '\uD83D\uDE00', '\uDBFF\uDFFF', 'x\uFFFDy'];
  assert.deepEqual(keys.map((k) => m.getOrAssign(k)), [1, 2, 3, 4]);
  assert.deepEqual(m.uuidsToInts(keys), [1, 2, 3, 4]);
  assert.deepEqual(m.intsToUuids([1, 2, 3, 4]), keys);
});

test('loadFromJson refuses maps that are not inverse and a nextId not above every int', () => {
  const cases = [
    ['{"nextId":9,"uuidToInt":{"a":1,"b":2},"intToUuid":{"1":"a","2":"c"}}',
      'uuidToInt[\'b\']: value 2 does not map back through intToUuid'],
    ['{"nextId":9,"uuidToInt":{"a":1},"intToUuid":{"1":"a","5":"e"}}',
      'intToUuid[\'5\']: value "e" does not map back through uuidToInt'],
    ['{"nextId":2,"uuidToInt":{"a":1,"b":2},"intToUuid":{"1":"a","2":"b"}}',
      'nextId: value 2 is not above the largest int (2)'],
  ];
  const m = new NativeEntityIdMapper();
  m.getOrAssign('kept');
  const before = m.saveToJson();
  for (const [doc, message] of cases) {
    throwsWith(() => m.loadFromJson(doc), 'GenericFailure', message);
    assert.equal(m.saveToJson(), before);
  }
  // A consistent document loads, and the next mint is a fresh int.
  m.loadFromJson('{"nextId":3,"uuidToInt":{"a":1,"b":2},"intToUuid":{"1":"a","2":"b"}}');
  assert.equal(m.getOrAssign('c'), 3);
  assert.deepEqual(m.intsToUuids([1, 2, 3]), ['a', 'b', 'c']);
  // The load ceiling is no int a mint hands out: it loads beside any nextId.
  m.loadFromJson('{"nextId":2,"uuidToInt":{"a":1,"z":4294967295},"intToUuid":{"1":"a","4294967295":"z"}}');
  assert.equal(m.getOrAssign('c'), 2);
  assert.equal(m.getInt('z'), 4294967295);
  m.loadFromJson('{"idSpace":"u64","nextId":1,"uuidToInt":{"z":"18446744073709551615"},' +
    '"intToUuid":{"18446744073709551615":"z"}}');
  assert.equal(m.getIntBig('z'), 2n ** 64n - 1n);
  assert.equal(m.getOrAssignBig('c'), 1n);
});
