'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');

const { opaqueIdSetFromInts: fromInts, opaqueIdSetToInts: toInts } = engine;
const u32Overflow = (n) => `opaqueIdSetFromInts: PostingList::U32::add: int ${n} exceeds u32::MAX — this chunk was created with IdSpace::U32; recreate the chunk (and its enclosing korvel) with IdSpace::U64 to store ints above 4.29 B.`;

test('round trips in both id spaces', () => {
  const empty = fromInts([], 'U32');
  assert.deepEqual([...empty.subarray(0, 8)], [0x43, 0x49, 0x44, 0x53, 1, 0, 0, 0]);
  assert.deepEqual(toInts(empty), []);
  const a = fromInts([5n, 3n, 5n], 'u32');
  assert.deepEqual(a, fromInts([3n, 5n], 'U32'));
  assert.deepEqual(toInts(a), [3n, 5n]);
  const wide = fromInts([2n ** 32n + 7n, 7n], 'U64');
  assert.equal(wide[5], 1);
  assert.equal(wide.readBigUInt64LE(8), 2n, 'two entries');
  assert.equal(wide.readUInt32LE(16), 0, 'key 0 first');
  assert.deepEqual(toInts(wide), [7n, 4294967303n]);
  assert.deepEqual(toInts(fromInts([2n ** 64n - 1n, 0n], 'u64')), [0n, 2n ** 64n - 1n]);
  const many = Array.from({ length: 10000 }, (_, i) => BigInt(i * 3));
  assert.deepEqual(toInts(fromInts(many, 'U32')), many);
});

test('argument and range refusals', () => {
  const cases = [
    [() => fromInts([4294967296n], 'U32'), 'GenericFailure', u32Overflow(4294967296)],
    [() => fromInts([1n], 'u16'), 'GenericFailure', 'opaqueIdSet: idSpace must be "U32" or "U64", got "u16"'],
    [() => fromInts([-1n], 'U64'), 'GenericFailure', 'opaqueIdSetFromInts: id is negative or exceeds u64 range'],
    [() => fromInts([2n ** 64n], 'U64'), 'GenericFailure', 'opaqueIdSetFromInts: id is negative or exceeds u64 range'],
    // kinds first, then the id space, then ranges in array order
    [() => fromInts([-1n, 1], 'bad'), 'BigintExpected', ''],
    [() => fromInts([-1n], 'bad'), 'GenericFailure', 'opaqueIdSet: idSpace must be "U32" or "U64", got "bad"'],
    [() => fromInts([4294967296n, -1n], 'U32'), 'GenericFailure', u32Overflow(4294967296)],
    [() => fromInts('x', 'U32'), 'InvalidArg', 'Given napi value is not an array'],
    [() => fromInts([], 32), 'StringExpected', 'Failed to convert napi value Number 32 into rust type `String`'],
  ];
  for (const [fn, code, message] of cases) throwsWith(fn, code, message);
  assert.equal(4294967296n, toInts(fromInts([4294967296n], 'U64'))[0]);
});

test('decoding: header faults are refused, a damaged payload reads as empty', () => {
  const good = fromInts([1n, 2n], 'U32');
  const patched = (i, b) => { const c = Buffer.from(good); c[i] = b; return c; };
  const cases = [
    [Buffer.alloc(7), 'BufferFormatMismatch: OpaqueIdSet is 7 bytes, shorter than the 8-byte header'],
    [patched(0, 0x44), 'BufferFormatMismatch: OpaqueIdSet magic mismatch — not a tavrin opaque id set (foreign or stale buffer)'],
    [patched(4, 2), 'BufferFormatMismatch: OpaqueIdSet version 2 unsupported (this build expects 1)'],
    [patched(5, 2), 'BufferFormatMismatch: OpaqueIdSet idspace tag 2 unknown'],
  ];
  for (const [bytes, message] of cases) throwsWith(() => toInts(bytes), 'GenericFailure', message);
  assert.deepEqual(toInts(patched(6, 0xff)), [1n, 2n], 'reserved bytes are not read');
  const garbage = Buffer.concat([good.subarray(0, 8), Buffer.from('garbage garbage garbage')]);
  assert.deepEqual(toInts(garbage), []);
  for (let cut = 8; cut < good.length; cut++) assert.deepEqual(toInts(good.subarray(0, cut)), []);
  throwsWith(() => toInts('x'), 'InvalidArg', 'Failed to create reference from Buffer');
});

// Node itself lifts the soft limit at start-up, so from JavaScript the limit
// is already raised; the raise itself is tested in the C++ units.
test('raiseOpenFileLimit reports the limits and ignores its arguments', () => {
  const script = `const m = require(${JSON.stringify(require.resolve('../build/tavrin.node'))});
    process.stdout.write(JSON.stringify(m.raiseOpenFileLimit('ignored', 1)));`;
  const report = JSON.parse(execFileSync('prlimit', ['--nofile=2048:2048', process.execPath, '-e', script]));
  assert.deepEqual(report, {
    softBefore: 2048, softAfter: 2048, hard: 2048, raised: false, vmMaxMapCount: report.vmMaxMapCount,
  });
  assert.deepEqual(Object.keys(report), ['softBefore', 'softAfter', 'hard', 'raised', 'vmMaxMapCount']);
  assert.ok(report.vmMaxMapCount > 0);
});
