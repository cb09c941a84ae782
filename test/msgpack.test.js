'use strict';
// The MessagePack functions: bytes written for each JSON value kind, values
// read back (BigInt rules, key order), refusals, nesting limits, batches.
const test = require('node:test');
const assert = require('node:assert/strict');
const { engine: m } = require('./support/load');
const { throwsWith } = require('./support/assert_error');

const hex = (b) => Buffer.from(b).toString('hex');
const enc = (v) => hex(m.msgpackEncode(v));
const f64 = (x) => { const b = Buffer.alloc(9); b[0] = 0xcb; b.writeDoubleBE(x, 1); return hex(b); };

test('encoding: the byte table', () => {
  const cases = [
    [1, '01'], [-1, 'ff'], [1.5, f64(1.5)], [4294967295, 'ceffffffff'],
    [4294967296, f64(4294967296)], [-2147483648, 'd280000000'], [-2147483649, f64(-2147483649)],
    [-0, '00'], [2n ** 63n, 'cf8000000000000000'], [-(2n ** 63n), 'd38000000000000000'],
    [5n, '05'], [-5n, 'fb'], [null, 'c0'], [false, 'c2'], [true, 'c3'], ['', 'a0'],
    [{ a: undefined }, '80'], [[], '90'], [{ b: 1, a: 2 }, '82a16102a16201'],
  ];
  for (const [value, bytes] of cases) assert.equal(enc(value), bytes, String(value));
  // Past 64 bits a BigInt is written as its decimal text.
  assert.equal(m.msgpackDecode(m.msgpackEncode(2n ** 64n)), '18446744073709551616');
  // Byte arrays are objects like any other, never bin: a Uint8Array gives
  // its indexes as keys; a Buffer also lists the enumerable methods it
  // inherits, which have no JSON form.
  assert.equal(enc(new Uint8Array([7])), '81a13007');
  throwsWith(() => m.msgpackEncode(Buffer.from([7])), 'InvalidArg',
    'Failed to convert napi value Function into a JSON value');
});

test('encoding refusals', () => {
  for (const value of [undefined, [undefined], NaN, Infinity, Symbol('s'), () => 1, { f: () => 1 }]) {
    let caught;
    try { m.msgpackEncode(value); } catch (e) { caught = e; }
    assert.equal(caught?.code, 'InvalidArg', String(typeof value));
  }
  const cyclic = { a: 1 };
  cyclic.self = cyclic;
  assert.throws(() => m.msgpackEncode(cyclic), (e) => e.code === 'InvalidArg' && /nested deeper than 1023 levels/.test(e.message));
});

test('decoding: values, BigInt rules and key order', () => {
  const dec = (h) => m.msgpackDecode(Buffer.from(h, 'hex'));
  assert.equal(dec('cf001fffffffffffff'), 2 ** 53 - 1);
  assert.equal(dec('cf0020000000000000'), 2n ** 53n);
  assert.equal(dec('d3ffe0000000000000'), -(2n ** 53n));
  assert.equal(dec('cb7ff8000000000000'), null);
  assert.equal(dec('ca7f800000'), null);
  assert.equal(dec('ca3dcccccd'), 0.10000000149011612);
  assert.equal(dec('01c1'), 1);
  assert.deepEqual(Object.keys(dec('82a162c0a161c0')), ['a', 'b']);
  assert.deepEqual(m.msgpackDecode(m.msgpackEncode({ z: [1, { y: 'é' }], a: -7 })), { a: -7, z: [1, { y: 'é' }] });
  const cases = [
    ['', 'msgpack decode failed: msgpack payload truncated: need 1 bytes at offset 0, have 0'],
    ['c40100', 'msgpack decode failed: bin value (marker 0xc4) has no JSON form'],
    ['d40100', 'msgpack decode failed: ext value (marker 0xd4) has no JSON form'],
    ['810102', 'msgpack decode failed: map key is not a string'],
  ];
  for (const [h, message] of cases) throwsWith(() => dec(h), 'GenericFailure', message);
  throwsWith(() => m.msgpackDecode('x'), 'InvalidArg', 'Failed to create reference from Buffer');
});

test('nesting: 1023 levels pass, 1024 fail, both ways', () => {
  const nested = (levels) => { let v = []; for (let i = 1; i < levels; i++) v = [v]; return v; };
  const ok = Buffer.alloc(1023, 0x91); ok[1022] = 0x90;
  assert.deepEqual(m.msgpackEncode(nested(1023)), ok);
  assert.deepEqual(m.msgpackDecode(ok), nested(1023));
  throwsWith(() => m.msgpackDecode(Buffer.alloc(1024, 0x91)), 'GenericFailure',
    'msgpack decode failed: nesting deeper than 1023 levels');
  assert.throws(() => m.msgpackEncode(nested(1024)), (e) => e.code === 'InvalidArg');
});

test('batches equal the single forms and fail whole', () => {
  const items = (n) => Array.from({ length: n }, (_, i) => ({ id: i, name: `n${i}`, v: [i / 3, -i - 1], big: 2n ** 60n + BigInt(i) }));
  for (const n of [0, 31, 32, 100]) {
    const values = items(n);
    const buffers = m.msgpackEncodeBatch(values);
    assert.deepEqual(buffers, values.map((v) => m.msgpackEncode(v)));
    assert.deepEqual(m.msgpackDecodeBatch(buffers), buffers.map((b) => m.msgpackDecode(b)));
    assert.deepEqual(m.msgpackDecodeBatch(buffers), values);
  }
  const buffers = m.msgpackEncodeBatch(items(40));
  buffers[33] = Buffer.from([0xc1]);
  throwsWith(() => m.msgpackDecodeBatch(buffers), 'GenericFailure', 'msgpack decode failed: reserved marker 0xc1');
  throwsWith(() => m.msgpackDecodeBatch([Buffer.from([1]), 2]), 'InvalidArg', 'Failed to create reference from Buffer');
  assert.throws(() => m.msgpackEncodeBatch([1, undefined]), (e) => e.code === 'InvalidArg');
  throwsWith(() => m.msgpackEncodeBatch(5), 'InvalidArg', 'Given napi value is not an array');
});
