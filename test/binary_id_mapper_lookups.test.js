'use strict';
// NativeBinaryIdMapper: lookups, minting, removal, sizes, the id-space
// refusal of the number forms, and the batch door with its counters.
const test = require('node:test');
const assert = require('node:assert/strict');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');
const { freshMapper, uuid, uuidText } = require('./support/binary_id_mapper');

const { NativeBinaryIdMapper } = engine;
const refusal = (method, twin) =>
  `${method}: this korvel is IdSpace::U64 (entity ints may exceed 2^53) — use ${twin} instead, which returns / accepts a BigInt`;
const u32 = () => freshMapper(NativeBinaryIdMapper, { idSpace: 'u32' }).mapper;
const u64 = () => freshMapper(NativeBinaryIdMapper).mapper;

// getUuid's Buffers are cut from a shared slab: each keeps its own bytes
// across slabs, and a slab that JavaScript moved away is never written again.
test('getUuid Buffers keep their bytes across slabs and a transferred slab', () => {
  const m = u32();
  const count = 1500;  // several 8 KiB slabs of 16-byte UUIDs
  for (let n = 0; n < count; n++) m.getOrAssign(uuid(n));
  const held = Array.from({ length: count }, (_, n) => m.getUuid(n));
  held.forEach((b, n) => {
    assert.ok(Buffer.isBuffer(b));
    assert.deepEqual(b, uuid(n));
  });

  const slab = m.getUuid(7).buffer;
  const moved = structuredClone(slab, { transfer: [slab] });
  assert.equal(slab.byteLength, 0, 'the slab was moved');
  const before = Buffer.from(moved);
  for (let n = 0; n < count; n++) assert.deepEqual(m.getUuid(n), uuid(n));
  assert.deepEqual(Buffer.from(moved), before, 'the moved slab is left alone');
});

test('minting, lookups both ways and removal in U32', () => {
  const m = u32();
  assert.equal(m.sizeBig(), 0n);
  assert.equal(m.nextIntBig(), 0n);
  assert.equal(m.getInt(uuid(1)), null);
  for (let n = 0; n < 3; n++) {
    assert.equal(m.nextInt(), n);
    assert.equal(m.getOrAssign(uuid(n)), n);
  }
  assert.equal(m.getOrAssign(uuid(1)), 1, 'a known UUID keeps its int');
  assert.equal(m.getOrAssignBig(uuid(2)), 2n);
  assert.equal(m.nextInt(), 3);
  assert.equal(m.getInt(uuid(2)), 2);
  assert.equal(m.getIntBig(uuid(2)), 2n);
  assert.deepEqual(m.getUuid(1), uuid(1));
  assert.deepEqual(m.getUuidBig(2n ** 64n + 2n), uuid(2), 'the low 64 bits');
  assert.equal(m.getUuid(3), null);
  assert.equal(m.getUuid(4294967295), null);
  assert.equal(m.size(), 3);

  assert.equal(m.remove(uuid(9)), false);
  assert.equal(m.remove(uuid(1)), true);
  assert.equal(m.remove(uuid(1)), false);
  assert.equal(m.getInt(uuid(1)), null);
  assert.equal(m.getUuid(1), null);
  assert.equal(m.size(), 2);
  assert.equal(m.nextInt(), 3, 'removal leaves the watermark');
  assert.deepEqual(m.getAllIntIds(), [0, 2]);
  assert.deepEqual(m.intsToUuidsBig([2n, 1n, 0n, 99n]), [uuid(2), null, uuid(0), null]);
  assert.equal(m.getOrAssign(uuid(1)), 3, 'a removed UUID gets a new int; the old one stays retired');
});

test('U64: the number forms refuse before the UUID length is looked at; the Big twins answer', () => {
  const m = u64();
  const short = Buffer.alloc(15);
  const cases = [
    [() => m.getInt(short), 'getInt', 'getIntBig'],
    [() => m.getOrAssign(short), 'getOrAssign', 'getOrAssignBig'],
    [() => m.getUuid(0), 'getUuid', 'getUuidBig'],
    [() => m.size(), 'size', 'sizeBig'],
    [() => m.nextInt(), 'nextInt', 'nextIntBig'],
  ];
  for (const [fn, method, twin] of cases) throwsWith(fn, 'GenericFailure', refusal(method, twin));
  throwsWith(() => m.getAllIntIds(), 'GenericFailure',
    'getAllIntIds is disabled in IdSpace::U64 mode — use the streaming iterator() API instead (returns BigInt batches)');
  // A failed conversion comes first.
  throwsWith(() => m.getInt('not a buffer'), 'InvalidArg', 'Failed to create reference from Buffer');
  throwsWith(() => m.getUuid('1'), 'NumberExpected', 'Failed to convert napi value String into rust type `u32`');

  assert.equal(m.getOrAssignBig(uuid(5)), 0n);
  assert.equal(m.getIntBig(uuid(5)), 0n);
  assert.deepEqual(m.getUuidBig(0n), uuid(5));
  assert.equal(m.sizeBig(), 1n);
  assert.equal(m.nextIntBig(), 1n);
  assert.equal(m.remove(uuid(5)), true);
});

test('UUID Buffers of another length and negative BigInts are refused before the mapper', () => {
  for (const m of [u32(), u64()]) {
    for (const length of [0, 15, 17]) {
      const message = `uuid must be exactly 16 bytes, got ${length}`;
      const b = Buffer.alloc(length);
      throwsWith(() => m.getIntBig(b), 'GenericFailure', message);
      throwsWith(() => m.getOrAssignBig(b), 'GenericFailure', message);
      throwsWith(() => m.remove(b), 'GenericFailure', message);
      if (m.idSpace() === 'u32') throwsWith(() => m.getInt(b), 'GenericFailure', message);
    }
    throwsWith(() => m.getUuidBig(-1n), 'GenericFailure', 'BigInt must be non-negative');
    throwsWith(() => m.intsToUuidsBig([0n, -1n]), 'GenericFailure', 'BigInt must be non-negative');
    throwsWith(() => m.intsToUuidsBig([0n, 1]), 'BigintExpected', '');
    throwsWith(() => m.intsToUuidsBig(0n), 'InvalidArg', 'Given napi value is not an array');
    assert.equal(m.nextIntBig(), 0n, 'nothing was minted');
  }
});

test('mapperGetIntBatch resolves and mints pages in order', () => {
  const m = u32();
  m.getOrAssign(uuid(0));
  const known = uuidText(uuid(0));
  const page = [known, uuidText(uuid(1)), uuidText(uuid(2))];

  const lookup = m.mapperGetIntBatch(page, false);
  assert.deepEqual(Object.keys(lookup), ['ints', 'found', 'resolved', 'minted', 'absent']);
  assert.deepEqual([...lookup.found], [1, 0, 0]);
  assert.deepEqual([lookup.resolved, lookup.minted, lookup.absent], [1, 0, 2]);
  assert.equal(lookup.ints.length, 24);
  assert.deepEqual([...lookup.ints], new Array(24).fill(0), 'int 0, then zeros for the absent');

  const minted = m.mapperGetIntBatch(page, true);
  assert.deepEqual([...minted.found], [1, 1, 1]);
  assert.deepEqual([minted.resolved, minted.minted, minted.absent], [1, 2, 0]);
  assert.deepEqual([0, 8, 16].map((o) => minted.ints.readBigUInt64LE(o)), [0n, 1n, 2n]);
  assert.equal(minted.ints.readUInt32LE(20), 0, 'U32 ints keep their upper four bytes zero');
  assert.equal(m.getInt(uuid(2)), 2);

  // One UUID, written four ways, repeated: minted once, then resolved.
  const hex = uuid(3).toString('hex');
  const forms = [uuidText(uuid(3)), hex.toUpperCase(), `-${hex}-`, `${hex.slice(0, 4)}--${hex.slice(4)}`];
  const same = m.mapperGetIntBatch(forms, true);
  assert.deepEqual([same.resolved, same.minted, same.absent], [3, 1, 0]);
  assert.deepEqual([0, 8, 16, 24].map((o) => same.ints.readBigUInt64LE(o)), [3n, 3n, 3n, 3n]);

  const empty = m.mapperGetIntBatch([], false);
  assert.deepEqual([empty.ints.length, empty.found.length, empty.resolved, empty.minted, empty.absent],
    [0, 0, 0, 0, 0]);
  assert.deepEqual(m.mapperBatchCounters(), { pages: 4n, rows: 10n, refused: 0n });
});

test('mapperGetIntBatch refuses a page with any bad UUID whole, minting nothing', () => {
  const m = u64();
  const good = uuidText(uuid(1));
  const hex = uuid(1).toString('hex');
  const refused = (index, shown) =>
    `mapperGetIntBatch: REFUSED the whole page at index ${index} (${shown}) — not a UUID — expected 32 hex ` +
    'characters once hyphens are stripped (the same form the per-row door accepts). Nothing was applied: a ' +
    'half-applied page is indistinguishable afterwards from one that never started, so this door refuses ' +
    'the page whole (batch-apply law L3).';
  const cases = [
    [[good, 'xyz'], 1, 'xyz'],
    [[good, ''], 1, '<page>'],
    [[`${hex}0`], 0, `${hex}0`],
    [[good, good, hex.slice(1)], 2, hex.slice(1)],
    [[`{${hex}}`], 0, `{${hex}}`],
    [[`${hex.slice(0, 31)}g`], 0, `${hex.slice(0, 31)}g`],
  ];
  for (const [page, index, shown] of cases)
    for (const mint of [true, false])
      throwsWith(() => m.mapperGetIntBatch(page, mint), 'GenericFailure', refused(index, shown));
  assert.equal(m.nextIntBig(), 0n, 'no UUID of a refused page was minted');
  assert.deepEqual(m.mapperBatchCounters(), { pages: 0n, rows: 0n, refused: 12n });

  m.mapperGetIntBatch([good, good, good], true);
  assert.deepEqual(m.mapperBatchCounters(), { pages: 1n, rows: 3n, refused: 12n });
  throwsWith(() => m.mapperGetIntBatch([good]), 'BooleanExpected', 'Failed to convert napi value into rust type `bool`');
  throwsWith(() => m.mapperGetIntBatch([good], 'yes'), 'BooleanExpected',
    'Failed to convert napi value into rust type `bool`');
  throwsWith(() => m.mapperGetIntBatch([good, 5], true), 'StringExpected',
    'Failed to convert napi value Number 5 into rust type `String`');
  assert.deepEqual(m.mapperBatchCounters(), { pages: 1n, rows: 3n, refused: 12n },
    'a conversion failure counts nothing');
});
