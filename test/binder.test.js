'use strict';
// The typed binder: arguments converted by C++ type, results finished from
// Status, Result, Expected and plain values, receivers unwrapped first.
const test = require('node:test');
const assert = require('node:assert/strict');
const { probes: m } = require('./support/load');
const { throwsWith } = require('./support/assert_error');

const u32 = (k) => `Failed to convert napi value ${k} into rust type \`u32\``;
const str = (d) => `Failed to convert napi value ${d}into rust type \`String\``;
const unwrap = 'Failed to unwrap exclusive reference of `NativeBinderTally` type from napi value';
const recover = 'Failed to recover `NativeBinderTally` type from napi value';

// An expected refusal in a table of cases.
class Fails {
  constructor(code, message) { this.code = code; this.message = message; }
}
const fails = (code, message) => new Fails(code, message);

test('members bound from member pointers, lambdas and factories', () => {
  const t = new m.NativeBinderTally(4);
  assert.equal(t.count, 4);
  assert.equal(t.bump(3), 7);
  assert.equal(t.offset(5n), 12n);
  assert.equal(t.offsetNumber(2n ** 60n), 2 ** 60, 'a named writer replaces the BigInt form');
  assert.equal(t.check('ok'), undefined);

  const other = m.NativeBinderTally.open(10);
  assert.ok(other instanceof m.NativeBinderTally);
  assert.equal(m.NativeBinderTally.open().count, 0, 'an absent optional argument');
  assert.equal(t.sumWith(other), 17);
  assert.equal(t.absorb(other), 17);
  assert.equal(other.count, 0, 'the engine-object argument is the object passed');

  // A factory's failures name it.
  const open = m.NativeBinderTally.open;
  assert.throws(() => open.call({}, 1),
    (e) => e.message === 'Failed to create instance of class `open`' && typeof e.code === 'string');
});

test('the first failure wins: this, then the arguments in order; the engine runs only when all are read', () => {
  const t = new m.NativeBinderTally(1);
  const bump = m.NativeBinderTally.prototype.bump;
  const cases = [
    [() => bump.call({}, 'x'), 'InvalidArg', unwrap],
    [() => bump.call(undefined), 'InvalidArg', unwrap],
    [() => Object.getOwnPropertyDescriptor(m.NativeBinderTally.prototype, 'count').get.call(5), 'InvalidArg', unwrap],
    [() => t.bump(), 'NumberExpected', u32('Undefined')],
    [() => m.binderPair('x', 5), 'NumberExpected', u32('String')],
    [() => m.binderPair(1, 5), 'StringExpected', str('Number 5 ')],
    [() => m.binderPair(1), 'StringExpected', str('Undefined ')],
    [() => t.absorb({}), 'InvalidArg', recover],
    [() => t.sumWith(undefined), 'InvalidArg', recover],
    [() => t.absorb(new m.NativeProbe(1)), 'InvalidArg', recover],
  ];
  const before = m.binderPairCalls();
  for (const [fn, code, message] of cases) throwsWith(fn, code, message);
  assert.equal(m.binderPairCalls(), before);
  assert.equal(t.count, 1);
  assert.equal(m.binderPair(2, 'a', 'extra'), 'a:2');
  assert.equal(m.binderPairCalls(), before + 1);
});

test('engine failures are GenericFailure with their own message', () => {
  const t = new m.NativeBinderTally(1);
  const cases = [
    [() => t.check('no'), 'check: refused no'],              // Status
    [() => t.offset(-1n), 'offset: negative'],               // Result<T>
    [() => m.binderHalve(3), 'halve: odd 3'],                // Result<T, another error>
    [() => new m.NativeBinderTally(13), 'tally: unlucky start 13'],
    [() => m.NativeBinderTally.open(13), 'tally: unlucky start 13'],
  ];
  for (const [fn, message] of cases) throwsWith(fn, 'GenericFailure', message);
  assert.equal(m.binderHalve(8), 4);
});

test('argument shapes', () => {
  const cases = [
    // function, arguments, result or refusal
    [m.binderOptional, [undefined], null],
    [m.binderOptional, [null], null],
    [m.binderOptional, [], null],
    [m.binderOptional, [7], 7],
    [m.binderOptional, ['7'], fails('NumberExpected', u32('String'))],
    [m.binderReversed, [['a', 'b', 'c']], ['c', 'b', 'a']],
    [m.binderReversed, [[]], []],
    [m.binderReversed, ['ab'], fails('InvalidArg', 'Given napi value is not an array')],
    [m.binderReversed, [['a', 1]], fails('StringExpected', str('Number 1 '))],
    [m.binderLows, [[1n, 2n ** 64n + 3n, -4n]], [1n, 3n, 4n]],
    [m.binderLows, [[1]], fails('BigintExpected', '')],
    [m.binderLowsNumbers, [[1n, 2n ** 53n + 1n]], [1, 2 ** 53]],
    [m.binderLowNumber, [7n], 7],
    [m.binderLowNumber, [null], null],
    [m.binderWordCount, [0n], 1],
    [m.binderWordCount, [2n ** 130n], 3],
    [m.binderKey, ['kéy'], 'kéy'],
    [m.binderKey, ['a\uD800b'], fails('InvalidArg', 'String is not well-formed UTF-16: lone surrogate at index 1')],
    [m.binderPath, ['/a/b'], '/a/b'],
    [m.binderPath, ['a\0b'], fails('InvalidArg', 'path must not contain a NUL byte, got "a\\0b"')],
    [m.binderAsyncSum, ['x'], fails('InvalidArg', 'Failed to create reference from Buffer')],
  ];
  for (const [fn, args, want] of cases) {
    const label = `${fn.name}(${args.map(String).join(', ')})`;
    if (want instanceof Fails) throwsWith(() => fn(...args), want.code, want.message);
    else assert.deepEqual(fn(...args), want, label);
  }
  const object = { a: 1 };
  assert.equal(m.binderSame(object), object, 'a napi_value passes through');
});

test('result shapes', () => {
  const uuid = (b) => Buffer.alloc(16, b);
  const cases = [
    [m.binderI32(), -5],
    [m.binderU64(), 2n ** 60n],
    [m.binderDouble(), 0.25],
    [m.binderCString(), 'text'],
    [m.binderView(), 'view'],
    [m.binderNoString(), null],
    [m.binderCountUp(3), [0, 1, 2]],
    // Past the element-by-element size, built in bulk.
    [m.binderCountUp(1000), Array.from({ length: 1000 }, (_, i) => i)],
    [m.binderUuids(3), [uuid(0), null, uuid(2)]],
  ];
  for (const [got, want] of cases) assert.deepEqual(got, want);
  const bytes = m.binderBytes();
  assert.ok(Buffer.isBuffer(bytes));
  assert.deepEqual([...bytes], [1, 2, 3]);
  assert.ok(m.binderUuids(1)[0] instanceof Buffer);
});

test('async methods resolve and reject from the work\'s result', async () => {
  assert.equal(await m.binderAsyncStatus(false), undefined);
  await assert.rejects(m.binderAsyncStatus(true),
    (e) => e.code === 'GenericFailure' && e.message === 'async: disk on fire');
  const bytes = Buffer.from([1, 2, 3, 250]);
  const pending = m.binderAsyncSum(bytes);
  assert.equal(await pending, 256n);
  assert.equal(await m.binderAsyncSumNumber(bytes), 256);
  assert.equal(await m.binderAsyncNothing(), undefined);
});
