'use strict';
// Array lengths and set sizes from JavaScript are judged before anything is
// reserved for them: a sparse array of length 2^32 - 1 or a buffer holding
// every U32 int is refused at once with a coded error.
const test = require('node:test');
const assert = require('node:assert/strict');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');
const { freshMapper } = require('./support/binary_id_mapper');

const { NativeBinaryIdMapper, NativeEntityIdMapper, NativeGenerationLogFactSource } = engine;
const kLimit = 2 ** 27;
const tooLong = (n) => `Array length ${n} exceeds the limit of ${kLimit} elements`;

// Each entry point that takes an array, called with `array` in that place.
function entryPoints() {
  const binary = freshMapper(NativeBinaryIdMapper).mapper;
  const entity = new NativeEntityIdMapper();
  return [
    ['opaqueIdSetFromInts', (a) => engine.opaqueIdSetFromInts(a, 'U32')],
    ['NativeBinaryIdMapper.intsToUuidsBig', (a) => binary.intsToUuidsBig(a)],
    ['NativeBinaryIdMapper.mapperGetIntBatch', (a) => binary.mapperGetIntBatch(a, true)],
    ['NativeEntityIdMapper.intsToUuids', (a) => entity.intsToUuids(a)],
    ['NativeEntityIdMapper.intsToUuidsBig', (a) => entity.intsToUuidsBig(a)],
    ['NativeEntityIdMapper.uuidsToInts', (a) => entity.uuidsToInts(a)],
    ['NativeEntityIdMapper.uuidsToIntsBig', (a) => entity.uuidsToIntsBig(a)],
    ['NativeEntityIdMapper.mapperGetIntBatch', (a) => entity.mapperGetIntBatch(a, true)],
    ['NativeGenerationLogFactSource.open', (a) => NativeGenerationLogFactSource.open(a)],
  ];
}

test('a sparse array longer than the limit is refused at once by every entry point', () => {
  for (const [name, call] of entryPoints()) {
    for (const length of [2 ** 32 - 1, 5e8, kLimit + 1]) {
      const started = process.hrtime.bigint();
      throwsWith(() => call(new Array(length)), 'InvalidArg', tooLong(length));
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      assert.ok(ms < 250, `${name} with length ${length} took ${ms} ms`);
    }
  }
});

test('the limit itself is not refused for its length: the first hole fails the element', () => {
  const rss = process.memoryUsage.rss();
  for (const [name, call] of entryPoints()) {
    const sparse = new Array(kLimit);
    const started = process.hrtime.bigint();
    assert.throws(() => call(sparse), (e) => e.message !== tooLong(kLimit), name);
    const ms = Number(process.hrtime.bigint() - started) / 1e6;
    assert.ok(ms < 250, `${name} took ${ms} ms`);
  }
  // Nothing proportional to the length was touched (2^27 elements of 8 bytes
  // would be 1 GiB).
  assert.ok(process.memoryUsage.rss() - rss < 256 * 2 ** 20);
});

// An opaque U32 set holding every int: 65536 full run containers in the
// portable layout, about 925 KB.
function everyU32Int() {
  const n = 65536;
  const runFlags = n / 8;
  const dataStart = 4 + runFlags + 4 * n + 4 * n;
  const bytes = Buffer.alloc(8 + dataStart + 6 * n);
  bytes.write('CIDS', 0, 'latin1');
  bytes[4] = 1;  // version; tag 0 = U32
  const body = bytes.subarray(8);
  body.writeUInt32LE(((n - 1) << 16 | 12347) >>> 0, 0);
  body.fill(0xff, 4, 4 + runFlags);
  for (let i = 0; i < n; ++i) {
    body.writeUInt16LE(i, 4 + runFlags + 4 * i);
    body.writeUInt16LE(0xffff, 4 + runFlags + 4 * i + 2);
    body.writeUInt32LE(dataStart + 6 * i, 4 + runFlags + 4 * n + 4 * i);
    body.writeUInt16LE(1, dataStart + 6 * i);  // one run: 0 .. 65535
    body.writeUInt16LE(0xffff, dataStart + 6 * i + 4);
  }
  return bytes;
}

test('opaqueIdSetToInts refuses a set too large for an array, before listing it', () => {
  const all = everyU32Int();
  assert.ok(all.length < 1e6);
  const started = process.hrtime.bigint();
  throwsWith(() => engine.opaqueIdSetToInts(all), 'GenericFailure',
    `opaqueIdSetToInts: the set holds 4294967296 ints, more than the ${kLimit} an array can take`);
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  assert.ok(ms < 1000, `took ${ms} ms`);
  // Below the limit, sets still read back.
  const small = engine.opaqueIdSetFromInts([1n, 65536n, 4294967295n], 'U32');
  assert.deepEqual(engine.opaqueIdSetToInts(small), [1n, 65536n, 4294967295n]);
});
