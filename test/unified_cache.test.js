'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');

const { NativeUnifiedCache } = engine;
const VECTORS = 0, METADATA = 1, EMBEDDING = 2, OTHER = 3;

test('members in byte order', () => {
  assert.deepEqual(Object.getOwnPropertyNames(NativeUnifiedCache.prototype), [
    'constructor', 'checkFairness', 'clear', 'evictForSize', 'getStats', 'has', 'insert',
    'itemCount', 'loadAccessPatterns', 'recordAccess', 'remove', 'removeByPrefix',
    'reportNativeMemory', 'saveAccessPatterns']);
});

test('an insertion past the limit evicts and reports', () => {
  const c = new NativeUnifiedCache(100);
  const first = c.insert('a', VECTORS, 60, 1);
  assert.deepEqual(Object.keys(first), ['evictedKeys', 'bytesFreed']);
  assert.deepEqual(first, { evictedKeys: [], bytesFreed: 0 });
  assert.deepEqual(c.insert('b', VECTORS, 60, 1), { evictedKeys: ['a'], bytesFreed: 60 });
  assert.equal(c.itemCount(), 1);
  assert.equal(c.has('a'), false);
  assert.equal(c.has('b'), true);
  assert.equal(c.remove('b'), 60);
  assert.equal(c.remove('b'), 0);
});

test('types and rebuild costs are read as unsigned 32-bit numbers', () => {
  // type argument -> the type stored (seen in typeCounts)
  const cases = [[0, VECTORS], [1, METADATA], [1.7, METADATA], [2, EMBEDDING], [3, OTHER],
    [4, OTHER], [255, OTHER], [256, VECTORS], [258, EMBEDDING], [-1, OTHER], [NaN, VECTORS],
    [Infinity, VECTORS]];
  for (const [given, stored] of cases) {
    const c = new NativeUnifiedCache(1000);
    c.insert('k', given, 1, 1);
    const counts = [0, 0, 0, 0];
    counts[stored] = 1;
    assert.deepEqual(c.getStats().typeCounts, counts, `type ${given}`);
  }
  // A rebuild cost of -1 reads as 2^32 - 1: the most expensive item goes last.
  const c = new NativeUnifiedCache(1000);
  c.insert('dear', OTHER, 1, -1);
  c.insert('cheap', OTHER, 1, 4294967294);
  assert.deepEqual(c.evictForSize(1).evictedKeys, ['cheap']);
});

test('sizes saturate into 0 .. 2^64 - 1', () => {
  // size argument -> the size stored (seen in totalSize)
  const cases = [[-5, 0], [NaN, 0], [0.9, 0], [-0, 0], [7.9, 7], [2 ** 53, 2 ** 53],
    [Infinity, 2 ** 64], [1e300, 2 ** 64]];
  for (const [given, stored] of cases) {
    const c = new NativeUnifiedCache(Infinity);
    c.insert('k', OTHER, given, 1);
    assert.equal(c.getStats().totalSize, stored, `size ${given}`);
  }
  // An Infinity size must not wrap the total and skip the limit test.
  const c = new NativeUnifiedCache(1000);
  c.insert('a', OTHER, 10, 1);
  assert.deepEqual(c.insert('inf', OTHER, Infinity, 1), { evictedKeys: ['a'], bytesFreed: 10 });
  assert.deepEqual(c.insert('b', OTHER, 1, 1), { evictedKeys: ['inf'], bytesFreed: 2 ** 64 });
  assert.equal(new NativeUnifiedCache(-3).getStats().maxSize, 0);
  assert.equal(new NativeUnifiedCache(NaN).getStats().maxSize, 0);
});

test('clear with and without a type', () => {
  const c = new NativeUnifiedCache(1000);
  c.insert('v', VECTORS, 5, 1);
  c.insert('m1', METADATA, 6, 1);
  c.insert('m2', METADATA, 7, 1);
  assert.deepEqual(c.clear(METADATA).sort(), ['m1', 'm2']);
  assert.equal(c.getStats().totalSize, 5);
  assert.deepEqual(c.clear(null), ['v']);
  assert.deepEqual(c.clear(undefined), []);
  assert.deepEqual(c.clear(), []);
  throwsWith(() => c.clear('1'), 'NumberExpected', 'Failed to convert napi value String into rust type `u32`');
  // The history stays: the key continues its count.
  c.insert('v', VECTORS, 5, 1);
  assert.equal(JSON.parse(c.saveAccessPatterns()).patterns[0].accessCount, 2);
});

test('removeByPrefix and evictForSize', () => {
  const c = new NativeUnifiedCache(1000);
  for (const [k, cost] of [['vec:1', 3], ['vec:2', 2], ['meta:1', 1]]) c.insert(k, OTHER, 10, cost);
  assert.deepEqual(c.removeByPrefix('vec:').sort(), ['vec:1', 'vec:2']);
  c.insert('x', OTHER, 10, 5);
  assert.deepEqual(c.evictForSize(0), { evictedKeys: [], bytesFreed: 0 });
  assert.deepEqual(c.evictForSize(1), { evictedKeys: ['meta:1'], bytesFreed: 10 });
  assert.deepEqual(c.removeByPrefix(''), ['x']);
});

test('statistics, native memory and the fairness check', () => {
  const c = new NativeUnifiedCache(10000);
  const empty = c.getStats();
  assert.deepEqual(Object.keys(empty), ['totalSize', 'maxSize', 'itemCount', 'typeSizes', 'typeCounts',
    'typeAccessCounts', 'totalAccessCount', 'nativeMemory', 'totalManagedMemory']);
  assert.deepEqual(empty, {
    totalSize: 0, maxSize: 10000, itemCount: 0, typeSizes: [0, 0, 0, 0], typeCounts: [0, 0, 0, 0],
    typeAccessCounts: [0, 0, 0, 0], totalAccessCount: 0, nativeMemory: [0, 0, 0], totalManagedMemory: 0,
  });
  for (let i = 0; i < 10; i++) c.insert(`v${i}`, VECTORS, 100, 10 - i);
  c.insert('m', METADATA, 10, 1);
  for (let i = 0; i < 60; i++) c.recordAccess('m');
  c.recordAccess('absent');
  assert.equal(c.reportNativeMemory(1, 2, 3), undefined);
  const s = c.getStats();
  assert.deepEqual(s.typeAccessCounts, [10, 61, 0, 0]);
  assert.equal(s.totalAccessCount, 71);
  assert.deepEqual(s.nativeMemory, [1, 2, 3]);
  assert.equal(s.totalManagedMemory, 1016);
  assert.deepEqual(c.checkFairness(), { evictedKeys: ['v9', 'v8', 'v7', 'v6', 'v5'], bytesFreed: 500 });
  c.reportNativeMemory(5, -1, NaN);
  assert.deepEqual(c.getStats().nativeMemory, [5, 0, 0]);
});

test('access patterns round trip through JavaScript text', () => {
  const c = new NativeUnifiedCache(1000);
  c.insert('a', METADATA, 100, 7);
  assert.equal(c.saveAccessPatterns(),
    '{"patterns":[{"accessCount":1,"key":"a","rebuildCost":7,"size":100,"type":1}],' +
    '"timestamp":0,"typeAccessCounts":{"embedding":0,"metadata":1,"other":0,"vectors":0}}');
  for (let i = 0; i < 3; i++) c.recordAccess('a');
  const fresh = new NativeUnifiedCache(1000);
  assert.equal(fresh.loadAccessPatterns(c.saveAccessPatterns()), undefined);
  assert.equal(fresh.itemCount(), 0);
  assert.deepEqual(fresh.getStats().typeAccessCounts, [0, 4, 0, 0]);
  fresh.insert('a', METADATA, 1, 1);
  assert.equal(JSON.parse(fresh.saveAccessPatterns()).patterns[0].accessCount, 5);
  assert.equal(fresh.loadAccessPatterns('{not json'), undefined);
  assert.equal(fresh.loadAccessPatterns('[]'), undefined);
  assert.deepEqual(fresh.getStats().typeAccessCounts, [0, 5, 0, 0]);
  throwsWith(() => fresh.loadAccessPatterns({}), 'StringExpected',
    'Failed to convert napi value Object {} into rust type `String`');
});

test('keys must be strings of well-formed UTF-16', () => {
  const c = new NativeUnifiedCache(1000);
  c.insert('\uFFFD', OTHER, 1, 1);
  // A lone surrogate would read as U+FFFD and alias that key.
  for (const call of [() => c.has('\uD800'), () => c.insert('\uDC00', OTHER, 1, 1),
    () => c.remove('\uD800'), () => c.recordAccess('\uDBFF'), () => c.removeByPrefix('\uD800')]) {
    throwsWith(call, 'InvalidArg', 'String is not well-formed UTF-16: lone surrogate at index 0');
  }
  assert.equal(c.has('\uD83D\uDE00'), false);
  assert.equal(c.itemCount(), 1);
  throwsWith(() => c.has(5), 'StringExpected', 'Failed to convert napi value Number 5 into rust type `String`');
  throwsWith(() => c.insert('k', OTHER, 'big', 1), 'NumberExpected',
    'Failed to convert napi value String into rust type `f64`');
  throwsWith(() => new NativeUnifiedCache(), 'NumberExpected',
    'Failed to convert napi value Undefined into rust type `f64`');
  throwsWith(() => NativeUnifiedCache.prototype.has.call({}, 'a'), 'InvalidArg',
    'Failed to unwrap exclusive reference of `NativeUnifiedCache` type from napi value');
  // A failed conversion changes nothing.
  assert.equal(c.itemCount(), 1);
});

test('keys of every length near the inline limit read whole', () => {
  const c = new NativeUnifiedCache(1e9);
  const keys = [''];
  for (let n = 110; n <= 130; n++) {
    keys.push('k'.repeat(n));
    keys.push(`${'k'.repeat(n - 2)}\u00e9`);       // ends in a two-byte character
    keys.push(`${'k'.repeat(n - 4)}\u{1F600}`);    // ends in a four-byte character
  }
  keys.push('\u20ac'.repeat(500));
  for (const k of keys) c.insert(k, OTHER, 1, 1);
  assert.equal(c.itemCount(), keys.length);
  for (const k of keys) assert.equal(c.has(k), true, `${k.length} units`);
  // A key one character shorter is another key.
  assert.equal(c.has('k'.repeat(119)), true);
  assert.equal(c.has('\u20ac'.repeat(499)), false);
  const saved = JSON.parse(c.saveAccessPatterns()).patterns.map((p) => p.key).sort();
  assert.deepEqual(saved, [...keys].sort());
});
