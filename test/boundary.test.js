'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { engine, probes: m } = require('./support/load');
const { throwsWith } = require('./support/assert_error');

test('readers refuse the wrong kind with their code and message', () => {
  const u32 = (k) => `Failed to convert napi value ${k} into rust type \`u32\``;
  const str = (d) => `Failed to convert napi value ${d}into rust type \`String\``;
  const cases = [
    [m.probeReadU32, 'x', 'NumberExpected', u32('String')],
    [m.probeReadU32, undefined, 'NumberExpected', u32('Undefined')],
    [m.probeReadU32, null, 'NumberExpected', u32('Null')],
    [m.probeReadF64, 1n, 'NumberExpected', 'Failed to convert napi value BigInt into rust type `f64`'],
    [m.probeReadI64, {}, 'NumberExpected', 'Failed to convert napi value Object into rust type `i64`'],
    [m.probeReadBool, 1, 'BooleanExpected', 'Failed to convert napi value into rust type `bool`'],
    [m.probeReadString, 42, 'StringExpected', str('Number 42 ')],
    [m.probeReadString, true, 'StringExpected', str('Boolean true ')],
    [m.probeReadString, 7n, 'StringExpected', str('BigInt 7 ')],
    [m.probeReadString, { a: [1, 'x'] }, 'StringExpected', str('Object {"a":[1,"x"]} ')],
    [m.probeReadString, function named() {}, 'StringExpected', str('function named(..) ')],
    [m.probeReadString, undefined, 'StringExpected', str('Undefined ')],
    [m.probeReadString, null, 'StringExpected', str('Null ')],
    [m.probeReadString, Symbol('s'), 'StringExpected', str('Symbol ')],
    [m.probeReadU64Strict, 5, 'BigintExpected', ''],
    [m.probeReverseBuffer, 5, 'InvalidArg', 'Failed to create reference from Buffer'],
    [m.probeReverseBuffer, {}, 'InvalidArg', 'Failed to get Buffer pointer and length'],
  ];
  for (const [fn, value, code, message] of cases) throwsWith(() => fn(value), code, message);
});

test('a conversion error shows a long value as a short prefix and its size, quickly', () => {
  const str = (d) => `Failed to convert napi value ${d}into rust type \`String\``;
  const huge = Buffer.alloc(16 * 2 ** 20, 7);
  const cut = (v) => JSON.stringify(v).slice(0, 64);
  const long = 'é'.repeat(40);  // 80 bytes of UTF-8
  const named = Object.defineProperty(function f() {}, 'name', { value: 'n'.repeat(100) });
  const cases = [
    [huge, `Object ${cut(huge)}... (a typed array of ${huge.length} elements) `],
    [new Float64Array(1000).fill(0.5), `Object ${cut(new Float64Array(100).fill(0.5))}... (a typed array of 1000 elements) `],
    [new Array(1e6).fill(12), `Object ${cut(new Array(100).fill(12))}... (an Array of 1000000 elements) `],
    [{ key: 'x'.repeat(1e6) }, `Object {"key":"${'x'.repeat(56)}... (1000010 bytes) `],
    [{ k: long }, `Object {"k":"${'é'.repeat(29)}... (88 bytes) `],
    [10n ** 100n, `BigInt 1${'0'.repeat(63)}... (101 bytes) `],
    [named, `function ${'n'.repeat(64)}... (100 bytes)(..) `],
    // Values that fit are shown whole.
    [Buffer.from([1, 2]), 'Object {"type":"Buffer","data":[1,2]} '],
    [new Array(20).fill(1), `Object [${new Array(20).fill(1).join(',')}] `],
    [{ a: 'y'.repeat(56) }, `Object {"a":"${'y'.repeat(56)}"} `],
  ];
  // A description made from the whole value takes seconds for the largest;
  // the fastest of a few tries shows the bound without the noise of a loaded
  // machine.
  for (const [value, description] of cases) {
    let fastest = Infinity;
    for (let attempt = 0; attempt < 5 && fastest >= 100; attempt++) {
      const started = process.hrtime.bigint();
      throwsWith(() => m.probeReadString(value), 'StringExpected', str(description));
      fastest = Math.min(fastest, Number(process.hrtime.bigint() - started) / 1e6);
    }
    assert.ok(fastest < 100, `${description.slice(0, 30)} took ${fastest} ms`);
  }
  // The same through an engine method.
  const mapper = new engine.NativeEntityIdMapper();
  throwsWith(() => mapper.getInt(huge), 'StringExpected', str(cases[0][1]));
});

test('readers accept their kind', () => {
  assert.equal(m.probeReadU32(7), 7);
  assert.equal(m.probeReadI64(-7), -7);
  assert.equal(m.probeReadF64(1.5), 1.5);
  assert.equal(m.probeReadBool(false), false);
  assert.equal(m.probeReadString('héllo'), 'héllo');
  assert.equal(m.probeReadString(''), '');
});

test('BigInt policies', () => {
  const cases = [
    // value, strict result or error, lenient result or error
    [0n, 0n, 0n],
    [5n, 5n, 5n],
    [2n ** 64n - 1n, 2n ** 64n - 1n, 2n ** 64n - 1n],
    [-1n, 'bigint must be non-negative', 'BigInt must be non-negative'],
    [2n ** 64n, 'bigint exceeds u64::MAX', 0n],
    [2n ** 64n + 5n, 'bigint exceeds u64::MAX', 5n],
    [2n ** 200n + 9n, 'bigint exceeds u64::MAX', 9n],
  ];
  for (const [value, strict, lenient] of cases) {
    for (const [fn, want] of [[m.probeReadU64Strict, strict], [m.probeReadU64Lenient, lenient]]) {
      if (typeof want === 'bigint') assert.equal(fn(value), want, `${value}`);
      else throwsWith(() => fn(value), 'GenericFailure', want);
    }
  }
});

test('option objects: defaults, missing fields, kinds and accumulated suffixes', () => {
  const got = m.probeReadOptions({ count: 3, extra: 'ignored', name: undefined });
  assert.deepEqual(got, { count: 3, name: null, flag: true, big: null, depth: null, list: [] });
  assert.deepEqual(
    m.probeReadOptions({ count: 1, name: 'n', flag: false, big: 2n ** 64n + 1n, nested: { depth: 4 }, list: [1, 2] }),
    { count: 1, name: 'n', flag: false, big: 1n, depth: 4, list: [1, 2] });
  const u32 = (k) => `Failed to convert napi value ${k} into rust type \`u32\``;
  const cases = [
    [{}, 'InvalidArg', 'Missing field `count`'],
    [{ count: 'x' }, 'NumberExpected', `${u32('String')} on ProbeOptions.count`],
    [{ count: 1, flag: null }, 'BooleanExpected', 'Failed to convert napi value into rust type `bool` on ProbeOptions.flag'],
    [{ count: 1, big: 1 }, 'BigintExpected', ' on ProbeOptions.big'],
    [{ count: 1, big: -1n }, 'GenericFailure', 'BigInt must be non-negative on ProbeOptions.big'],
    [{ count: 1, nested: {} }, 'InvalidArg', 'Missing field `depth` on ProbeOptions.nested'],
    [{ count: 1, nested: { depth: 'x' } }, 'NumberExpected', `${u32('String')} on ProbeNested.depth on ProbeOptions.nested`],
    [{ count: 1, list: 'x' }, 'InvalidArg', 'Given napi value is not an array on ProbeOptions.list'],
    [{ count: 1, list: [1, 'x'] }, 'NumberExpected', `${u32('String')} on ProbeOptions.list`],
    // the first failing field ends the read
    [{ count: 'x', name: 5 }, 'NumberExpected', `${u32('String')} on ProbeOptions.count`],
  ];
  for (const [options, code, message] of cases) throwsWith(() => m.probeReadOptions(options), code, message);
});

test('an exception thrown by a getter of an options object wins', () => {
  const boom = new RangeError('from the getter');
  const options = { get count() { throw boom; } };
  assert.throws(() => m.probeReadOptions(options), (e) => e === boom);
});

test('Buffers in and out', () => {
  const out = m.probeReverseBuffer(Buffer.from([1, 2, 3]));
  assert.ok(Buffer.isBuffer(out));
  assert.deepEqual([...out], [3, 2, 1]);
  const empty = m.probeReverseBuffer(Buffer.alloc(0));
  assert.ok(Buffer.isBuffer(empty));
  assert.equal(empty.length, 0);
});

test('u64 numbers round to the nearest double', () => {
  assert.equal(m.probeU64ToNumber(2n ** 53n), 2 ** 53);
  assert.equal(m.probeU64ToNumber(2n ** 53n + 1n), 2 ** 53);
  assert.equal(m.probeU64ToNumber(2n ** 64n - 1n), 2 ** 64);
});

test('classes: constructors, factories, getters and attributes', () => {
  const p = new m.NativeProbe(5);
  assert.equal(p.value(), 5);
  assert.equal(p.doubled, 10);
  assert.equal(p.nothing(), undefined);
  assert.equal(p.value(1, 2, 3), 5, 'extra arguments are ignored');

  const made = m.NativeProbe.make(7);
  assert.ok(made instanceof m.NativeProbe);
  assert.equal(made.value(), 7);
  const opened = m.NativeProbeRefusing.open();
  assert.ok(opened instanceof m.NativeProbeRefusing);
  assert.equal(opened.alive(), true);
  const sealed = p.seal();
  assert.ok(sealed instanceof m.NativeProbeSealed);
  assert.equal(sealed.value(), 5);

  const method = Object.getOwnPropertyDescriptor(m.NativeProbe.prototype, 'value');
  assert.deepEqual([method.writable, method.enumerable, method.configurable], [true, true, true]);
  const factory = Object.getOwnPropertyDescriptor(m.NativeProbe, 'make');
  assert.deepEqual([factory.writable, factory.enumerable, factory.configurable], [false, false, false]);
  const getter = Object.getOwnPropertyDescriptor(m.NativeProbe.prototype, 'doubled');
  assert.equal(typeof getter.get, 'function');
  assert.equal(getter.set, undefined);
  assert.deepEqual(Object.keys(m.NativeProbe.prototype), ['doubled', 'nothing', 'peerValue', 'seal', 'value']);
});

test('classes: refusals and foreign receivers fail without crashing', () => {
  throwsWith(() => new m.NativeProbeSealed(), undefined, 'Class contains no `constructor`, can not new it!');
  throwsWith(() => new m.NativeProbeRefusing(), 'GenericFailure', 'Use NativeProbeRefusing.open() to create an instance');
  const unwrap = 'Failed to unwrap exclusive reference of `NativeProbe` type from napi value';
  const other = m.NativeProbeRefusing.open();
  const sealed = new m.NativeProbe(1).seal();
  for (const receiver of [{}, other, sealed, undefined, 5]) {
    throwsWith(() => m.NativeProbe.prototype.value.call(receiver), 'InvalidArg', unwrap);
  }
  throwsWith(() => Object.getOwnPropertyDescriptor(m.NativeProbe.prototype, 'doubled').get.call(other),
    'InvalidArg', unwrap);
  throwsWith(() => new m.NativeProbe(1).peerValue(other), 'InvalidArg', 'Failed to recover `NativeProbe` type from napi value');
  throwsWith(() => new m.NativeProbe(1).peerValue({}), 'InvalidArg', 'Failed to recover `NativeProbe` type from napi value');
  assert.equal(new m.NativeProbe(1).peerValue(new m.NativeProbe(9)), 9);
  // A factory detached from its class.
  const make = m.NativeProbe.make;
  assert.throws(() => make.call({}, 1), (e) => e.message === 'Failed to create instance of class `make`' && typeof e.code === 'string');
  assert.throws(() => make.call(() => {}, 1), TypeError);
  // A constructor that throws while a factory constructs.
  class Sub extends m.NativeProbe { constructor() { throw new RangeError('sub'); } }
  assert.throws(() => m.NativeProbe.make.call(Sub, 1), RangeError);
});

test('promises resolve and reject', async () => {
  assert.equal(await m.probeAsyncDouble(21 * 2), 84);
  await assert.rejects(m.probeAsyncDouble(3), (e) => e.code === 'GenericFailure' && e.message === 'odd input 3');
  throwsWith(() => m.probeAsyncDouble('x'), 'NumberExpected', 'Failed to convert napi value String into rust type `u32`');
});

test('errors carry their cause', () => {
  try {
    m.probeErrorWithCause();
    assert.fail('did not throw');
  } catch (e) {
    assert.equal(e.code, 'GenericFailure');
    assert.equal(e.message, 'outer failure');
    assert.ok(e.cause instanceof Error);
    assert.equal(e.cause.code, 'InvalidArg');
    assert.equal(e.cause.message, 'inner failure');
  }
});

test('JSON values: number kinds, key order, refusals', () => {
  assert.equal(m.probeJsonDump([1, -1, 1.5, 2 ** 32, -(2 ** 31), -(2 ** 31) - 1, 0, -0]),
    '[u:1,i:-1,f:1.5,f:4294967296.0,i:-2147483648,f:-2147483649.0,u:0,u:0]');
  assert.equal(m.probeJsonDump([5n, -5n, 2n ** 64n, 2n ** 64n - 1n, -(2n ** 63n)]),
    '[u:5,i:-5,"18446744073709551616",u:18446744073709551615,i:-9223372036854775808]');
  assert.equal(m.probeJsonDump({ b: 1, a: 2, c: undefined }), '{a:u:2,b:u:1}');
  assert.deepEqual(Object.keys(m.probeJsonRoundTrip({ b: 1, a: 2 })), ['a', 'b']);
  assert.deepEqual(m.probeJsonRoundTrip({ x: [null, true, 's', { y: 1.25 }] }), { x: [null, true, 's', { y: 1.25 }] });
  assert.equal(m.probeJsonRoundTrip(2n ** 60n), 2n ** 60n);
  assert.equal(m.probeJsonRoundTrip(-(2n ** 60n)), -(2n ** 60n));
  assert.equal(m.probeJsonRoundTrip(2 ** 53 - 1), 2 ** 53 - 1);
  for (const bad of [NaN, Infinity, undefined, [undefined], Symbol('s'), () => 1]) {
    assert.throws(() => m.probeJsonRoundTrip(bad), (e) => e.code === 'InvalidArg', String(bad));
  }
  const cyclic = {};
  cyclic.self = cyclic;
  assert.throws(() => m.probeJsonRoundTrip(cyclic), (e) => e.code === 'InvalidArg');
});

test('module function table and native names', () => {
  const order = m.probeModuleFunctionOrder();
  assert.equal(order.length, 78);
  assert.equal(new Set(order).size, 78);
  const names = [
    ['cosineSimilarity', 'cosine_similarity'], ['quantizeSq4', 'quantize_sq4'],
    ['paritySegmentIsU64Ids', 'parity_segment_is_u64_ids'], ['planHydration', 'plan_hydration_napi'],
    ['opaqueIdSetToInts', 'opaque_id_set_to_ints'],
  ];
  for (const [js, native] of names) assert.equal(m.probeNativeFunctionName(js), native);
  // The real module: functions first, in table order, then classes; no probes.
  const keys = Object.keys(engine);
  const fnKeys = keys.filter((k) => !/^[A-Z]/.test(k));
  const classKeys = keys.filter((k) => /^[A-Z]/.test(k));
  assert.deepEqual(keys, [...fnKeys, ...classKeys]);
  assert.deepEqual(fnKeys, order.filter((n) => fnKeys.includes(n)));
  assert.ok(!keys.some((k) => k.startsWith('probe') || k.startsWith('NativeProbe')));
});

test('the module loads and works in a worker thread', async () => {
  const code = `
    const { parentPort } = require('node:worker_threads');
    const m = require(${JSON.stringify(require.resolve('../build/tavrin_test.node'))});
    const p = m.NativeProbe.make(11);
    m.probeAsyncDouble(4).then((v) => parentPort.postMessage([p.value(), p.seal().value(), v]));
  `;
  const worker = new Worker(code, { eval: true });
  const [value] = await Promise.all([
    new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); }),
  ]);
  assert.deepEqual(value, [11, 11, 8]);
  await worker.terminate();
  // The main thread's classes still work.
  assert.equal(m.NativeProbe.make(2).seal().value(), 2);
});

test('shared result objects keep their key order and number rules', () => {
  const r = m.probeResultObjects();
  assert.deepEqual(r.counters, { pages: 1n, rows: 3n, refused: 1n });
  assert.equal(JSON.stringify(r.trims[0]),
    '{"arena":"uuid_to_int","path":"/x/a","beforeBytes":1048576,"afterBytes":4096}');
  assert.equal('refused' in r.trims[0], false);
  assert.deepEqual(r.trims[1], { arena: 'int_to_uuid', path: '/x/b', beforeBytes: 8192, afterBytes: 8192, refused: 'pinned' });
  assert.deepEqual(r.noTrims, []);
  assert.deepEqual(Object.keys(r.reports[0]),
    ['store', 'outcome', 'detail', 'beforeBytes', 'afterBytes', 'tailReplayed', 'durationMs']);
  assert.deepEqual(Object.keys(r.statuses[0]), ['store', 'deltaBytes', 'debtBytes', 'thresholdBytes',
    'overThreshold', 'consecutiveFailures', 'maintenanceLatched', 'brakeEngaged', 'urgency',
    'lastPassOutcome', 'backoffRemainingMs', 'arenaReservedBytes', 'arenaNeededBytes']);
  assert.equal(r.statuses[0].deltaBytes, 2 ** 53);
  assert.equal(r.statuses[0].urgency, 'ceiling');
  assert.equal(r.statuses[0].lastPassOutcome, 'deferred-pin');
  assert.equal(r.statuses[1].urgency, 'normal');
  assert.equal(r.statuses[1].lastPassOutcome, 'never');
  assert.ok(Buffer.isBuffer(r.batch.ints) && Buffer.isBuffer(r.batch.found));
  assert.deepEqual(Object.keys(r.batch), ['ints', 'found', 'resolved', 'minted', 'absent']);
  assert.equal(r.batch.ints.readBigUInt64LE(0), 1n);
});
