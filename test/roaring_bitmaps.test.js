'use strict';
// NativeRoaringBitmap32 and NativeRoaringBitmap64: exact bytes, value
// conversions, set algebra through the factory path, refusals.
const test = require('node:test');
const assert = require('node:assert/strict');
const { engine: m } = require('./support/load');
const { throwsWith } = require('./support/assert_error');

const { NativeRoaringBitmap32: R32, NativeRoaringBitmap64: R64 } = m;
const ONE = [0x3a, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 1, 0];
const NEG = 'NativeRoaringBitmap64: BigInt value must be non-negative';
const u32 = (kind) => `Failed to convert napi value ${kind} into rust type \`u32\``;

test('the classes and their members', () => {
  const members = (C) => [...Object.getOwnPropertyNames(C), ...Object.getOwnPropertyNames(C.prototype)]
    .filter((n) => !['length', 'name', 'prototype', 'arguments', 'caller'].includes(n)).sort();
  assert.deepEqual(members(R32), ['and', 'andNot', 'constructor', 'delete', 'deserialize', 'has', 'isEmpty',
    'maximum', 'minimum', 'or', 'orMany', 'serializationSizeInBytes', 'serialize', 'size', 'toArray', 'tryAdd',
    'xor', 'add'].sort());
  assert.equal(members(R64).length, 20);
});

test('32-bit: empty set, exact bytes, values modulo 2^32', () => {
  const e = new R32();
  assert.deepEqual([e.size, e.isEmpty, e.minimum(), e.maximum(), e.toArray()], [0, true, null, null, []]);
  assert.deepEqual([...e.serialize()], [0x3a, 0x30, 0, 0, 0, 0, 0, 0]);
  assert.equal(e.serializationSizeInBytes(), 8);
  assert.deepEqual([...new R32([1]).serialize()], ONE);
  const r = new R32([3, 1, 3]);
  assert.deepEqual([r.toArray(), r.size], [[1, 3], 2]);
  assert.ok(new R32(null).isEmpty && new R32(undefined).isEmpty);
  assert.equal(r.tryAdd(7), true);
  assert.equal(r.tryAdd(7), false);
  assert.equal(r.delete(100), undefined);
  const mod = new R32();
  for (const v of [-1, 1.9, NaN, 2 ** 32]) mod.add(v);
  assert.deepEqual(mod.toArray(), [0, 1, 4294967295]);
  assert.deepEqual([mod.minimum(), mod.maximum()], [0, 4294967295]);
  const big = new R32(Array.from({ length: 70000 }, (_, i) => i * 7));
  assert.deepEqual(R32.deserialize(big.serialize()).toArray(), big.toArray());
  assert.equal(big.serializationSizeInBytes(), big.serialize().length);
});

test('32-bit refusals', () => {
  const r = new R32([1]);
  const cases = [
    [() => new R32(5), 'InvalidArg', 'Given napi value is not an array'],
    [() => new R32([1, 'x']), 'NumberExpected', u32('String')],
    [() => r.add('1'), 'NumberExpected', u32('String')],
    [() => r.add(1n), 'NumberExpected', u32('BigInt')],
    [() => r.has(), 'NumberExpected', u32('Undefined')],
    [() => R32.orMany(r), 'InvalidArg', 'Given napi value is not an array'],
    [() => R32.orMany([r, {}]), 'InvalidArg', 'Failed to recover `NativeRoaringBitmap32` type from napi value'],
    [() => R32.or(r, new R64()), 'InvalidArg', 'Failed to recover `NativeRoaringBitmap32` type from napi value'],
    [() => R32.and({}, r), 'InvalidArg', 'Failed to recover `NativeRoaringBitmap32` type from napi value'],
    [() => r.add.call(new R64(), 1), 'InvalidArg', 'Failed to unwrap exclusive reference of `NativeRoaringBitmap32` type from napi value'],
    [() => R32.deserialize('x'), 'InvalidArg', 'Failed to create reference from Buffer'],
  ];
  for (const [fn, code, message] of cases) throwsWith(fn, code, message);
  assert.deepEqual(r.toArray(), [1], 'nothing changed');
});

test('set algebra of both widths, through the class called on', () => {
  const values = (seed, n, wide) => {
    let s = seed; const out = new Set();
    for (let i = 0; i < n; i++) {
      s = (Math.imul(s, 1103515245) + 12345) >>> 0;
      out.add(wide ? (BigInt(s % 3) << 32n) | BigInt(s % 2000) : s % 2000);
    }
    return [...out];
  };
  const ops = {
    or: (a, b) => [...new Set([...a, ...b])],
    and: (a, b) => a.filter((x) => b.includes(x)),
    xor: (a, b) => [...a.filter((x) => !b.includes(x)), ...b.filter((x) => !a.includes(x))],
    andNot: (a, b) => a.filter((x) => !b.includes(x)),
  };
  const sorted = (l) => l.slice().sort((x, y) => (x < y ? -1 : x > y ? 1 : 0));
  for (const [C, wide] of [[R32, false], [R64, true]]) {
    const a = values(1, 400, wide), b = values(2, 400, wide);
    const x = new C(a), y = new C(b);
    for (const [name, op] of Object.entries(ops)) {
      const r = C[name](x, y);
      assert.ok(r instanceof C && r !== x && r !== y);
      assert.deepEqual(r.toArray(), sorted(op(a, b)), name);
    }
    assert.deepEqual(C.orMany([x, y]).toArray(), sorted(ops.or(a, b)));
    assert.deepEqual(C.orMany([]).toArray(), []);
    assert.deepEqual(C.orMany([x]).toArray(), x.toArray());
    assert.deepEqual(C.or(x, x).toArray(), x.toArray());
    assert.ok(C.andNot(x, x).isEmpty && C.xor(x, x).isEmpty && C.and(x, new C()).isEmpty);
    assert.deepEqual(x.toArray(), sorted(a), 'operands unchanged');
    class Sub extends C {}
    assert.ok(Sub.or(x, y) instanceof Sub);
    assert.ok(Sub.deserialize(x.serialize()) instanceof Sub);
  }
});

test('deserialize: bad bytes give an empty set, extra bytes are ignored', () => {
  const one = Buffer.from(ONE);
  assert.deepEqual(R32.deserialize(Buffer.concat([one, Buffer.from('tail')])).toArray(), [1]);
  for (const bad of [Buffer.alloc(0), Buffer.from('no portable bitmap'), one.subarray(0, 17)])
    assert.ok(R32.deserialize(bad).isEmpty);
  const entry = (key, bitmap) => { const k = Buffer.alloc(4); k.writeUInt32LE(key); return Buffer.concat([k, bitmap]); };
  const map = (...entries) => { const n = Buffer.alloc(8); n.writeBigUInt64LE(BigInt(entries.length)); return Buffer.concat([n, ...entries]); };
  const announced = Buffer.alloc(8); announced[0] = 1;
  for (const bad of [Buffer.alloc(7), announced, map(entry(0, Buffer.from([1, 2, 3])))])
    assert.deepEqual([...R64.deserialize(bad).serialize()], [...Buffer.alloc(8)]);
  const two = new R32([2]).serialize();
  const down = R64.deserialize(map(entry(7, two), entry(3, one)));
  assert.deepEqual(down.toArray(), [(3n << 32n) | 1n, (7n << 32n) | 2n]);
  assert.deepEqual(down.serialize(), map(entry(3, one), entry(7, two)));
  assert.deepEqual(R64.deserialize(map(entry(0, one), entry(0, two))).toArray(), [2n]);
  const withEmpty = map(entry(4, new R32().serialize()));
  const e = R64.deserialize(withEmpty);
  assert.deepEqual([e.size, e.isEmpty, e.minimum(), e.maximum()], [0n, true, null, null]);
  assert.deepEqual(e.serialize(), withEmpty);
});

test('64-bit: BigInt values, entries and refusals', () => {
  const e = new R64();
  assert.deepEqual([e.size, e.isEmpty, e.minimum(), e.maximum(), e.toArray(), e.serializationSizeInBytes()],
    [0n, true, null, null, [], 8n]);
  assert.deepEqual(e.serialize(), Buffer.alloc(8));
  const one = new R64([1n]);
  assert.deepEqual([...one.serialize()], [1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ...ONE]);
  one.add(2n ** 32n + 1n);
  assert.equal(one.serializationSizeInBytes(), 52n);
  const r = new R64();
  r.add(2n ** 64n + 5n);
  assert.deepEqual(r.toArray(), [5n]);
  r.delete(5n);
  assert.deepEqual(r.serialize(), Buffer.alloc(8));
  throwsWith(() => r.add(-1n), 'GenericFailure', NEG);
  throwsWith(() => r.has(-1n), 'GenericFailure', NEG);
  throwsWith(() => r.add(5), 'BigintExpected', '');
  throwsWith(() => new R64([1n, -2n]), 'GenericFailure', NEG);
  throwsWith(() => new R64([1n, 2]), 'BigintExpected', '');
  throwsWith(() => new R64(3n), 'InvalidArg', 'Given napi value is not an array');
  const many = new R64();
  throwsWith(() => many.addMany([1n, -2n, 3n]), 'GenericFailure', NEG);
  assert.deepEqual(many.toArray(), [1n], 'values before the negative one stay');
  throwsWith(() => many.addMany([4n, 2]), 'BigintExpected', '');
  assert.deepEqual(many.toArray(), [1n], 'nothing added');
  assert.equal(many.tryAdd(9n), true);
  assert.equal(many.tryAdd(9n), false);
  const spread = new R64([5n, 2n ** 40n]);
  assert.deepEqual([spread.minimum(), spread.maximum()], [5n, 2n ** 40n]);
  spread.clear();
  assert.equal(spread.size, 0n);
  assert.deepEqual(R64.and(new R64([1n]), new R64([2n ** 32n + 1n])).serialize(), Buffer.alloc(8));
  const wide = Array.from({ length: 3000 }, (_, i) => (BigInt(i % 5) << 32n) | BigInt(i * 11));
  const w = new R64(wide);
  assert.deepEqual(R64.deserialize(w.serialize()).toArray(), w.toArray());
  assert.equal(w.toArray().length, 3000);
});
