'use strict';
// NativeBinaryIdMapper: store generations, pins, as-of lookups and the
// streaming iterator.
const test = require('node:test');
const assert = require('node:assert/strict');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');
const { freshMapper, uuid, collectGarbage } = require('./support/binary_id_mapper');

const { NativeBinaryIdMapper, NativeBinaryIdMapperPin, NativeBinaryIdMapperIter } = engine;
const refusal = (method, twin) =>
  `${method}: this korvel is IdSpace::U64 (entity ints may exceed 2^53) — use ${twin} instead, which returns / accepts a BigInt`;
const pinRefusal = (g, store, c) => {
  const inner = store === 'uuid_to_int' ? 'shadow_page_mmap_kv' : 'shadow_page_i2u_store';
  return `pin(${g}) failed: inconsistency at open: pin ${store}: ${inner} invariant: pin: requested generation ` +
    `${g} > current generation ${c} (no such state exists in this store)`;
};

test('pins of a fresh mapper: counted per generation, released once', () => {
  const { mapper: m } = freshMapper(NativeBinaryIdMapper);
  assert.equal(m.currentGeneration(), 0n);
  assert.equal(m.minPinnedGeneration(), null);
  const a = m.pin(0n);
  const b = m.pin(0n);
  assert.ok(a instanceof NativeBinaryIdMapperPin);
  assert.deepEqual([a.generation(), a.isHeld()], [0n, true]);
  assert.equal(m.minPinnedGeneration(), 0n);
  assert.equal(a.release(), undefined);
  assert.equal(a.release(), undefined);
  assert.deepEqual([a.generation(), a.isHeld()], [0n, false]);
  assert.equal(m.minPinnedGeneration(), 0n, 'the second pin still holds generation 0');
  b.release();
  assert.equal(m.minPinnedGeneration(), null);

  throwsWith(() => m.pin(1n), 'GenericFailure', pinRefusal(1, 'uuid_to_int', 0));
  throwsWith(() => m.pin(-1n), 'GenericFailure', 'BigInt must be non-negative');
  throwsWith(() => m.pin(1), 'BigintExpected', '');
  assert.equal(m.minPinnedGeneration(), null, 'a refused pin leaves nothing pinned');
});

test('pin(currentGeneration()) while the stores\' generations differ is refused by the one behind', async () => {
  const { mapper: m } = freshMapper(NativeBinaryIdMapper, { idSpace: 'u32' });
  for (let n = 0; n < 4; n++) m.getOrAssign(uuid(n));
  // A budget of 0 fails the uuid_to_int pass before it builds anything; the
  // int_to_uuid pass has no budget and compacts.
  const rows = await m.maintain(0, true);
  assert.deepEqual(rows.map((r) => r.outcome), ['failed', 'compacted']);
  assert.equal(m.currentGeneration(), 1n);
  throwsWith(() => m.pin(m.currentGeneration()), 'GenericFailure', pinRefusal(1, 'uuid_to_int', 0));
  assert.equal(m.minPinnedGeneration(), null);

  // The int_to_uuid store answers as of both of its generations.
  const p0 = m.pin(0n);
  assert.deepEqual(m.getUuidAtGeneration(2, 0n), uuid(2));
  assert.deepEqual(m.getUuidAtGeneration(2, 1n), uuid(2));
  assert.equal(m.getIntAtGeneration(uuid(3), 0n), 3);
  assert.equal(m.getIntAtGeneration(uuid(9), 0n), null);
  p0.release();
});

test('as-of lookups: argument order of the checks, U64 refusals, Big twins', () => {
  const { mapper: m } = freshMapper(NativeBinaryIdMapper);
  m.getOrAssignBig(uuid(1));
  const short = Buffer.alloc(15);
  throwsWith(() => m.getIntAtGeneration(short, -1n), 'GenericFailure',
    refusal('getIntAtGeneration', 'getIntAtGenerationBig'));
  throwsWith(() => m.getUuidAtGeneration(0, -1n), 'GenericFailure',
    refusal('getUuidAtGeneration', 'getUuidAtGenerationBig'));
  throwsWith(() => m.getIntAtGenerationBig(short, 0n), 'GenericFailure', 'uuid must be exactly 16 bytes, got 15');
  throwsWith(() => m.getIntAtGenerationBig(short, -1n), 'GenericFailure', 'uuid must be exactly 16 bytes, got 15');
  throwsWith(() => m.getIntAtGenerationBig(uuid(1), -1n), 'GenericFailure', 'BigInt must be non-negative');
  throwsWith(() => m.getUuidAtGenerationBig(-1n, -1n), 'GenericFailure', 'BigInt must be non-negative');
  throwsWith(() => m.getUuidAtGenerationBig(1n, -1n), 'GenericFailure', 'BigInt must be non-negative');
  throwsWith(() => m.getIntAtGenerationBig(uuid(1), 0), 'BigintExpected', '');
  assert.equal(m.getIntAtGenerationBig(uuid(1), 0n), 0n);
  assert.equal(m.getIntAtGenerationBig(uuid(2), 5n), null);
  assert.deepEqual(m.getUuidAtGenerationBig(0n, 0n), uuid(1));
  assert.deepEqual(m.getUuidAtGenerationBig(2n ** 64n, 2n ** 64n), uuid(1), 'the low 64 bits of both');
  assert.equal(m.getUuidAtGenerationBig(1n, 0n), null);
});

test('a pin holds maintenance back until it is released', async () => {
  const { mapper: m } = freshMapper(NativeBinaryIdMapper, { idSpace: 'u32' });
  m.getOrAssign(uuid(0));
  const pin = m.pin(0n);
  const deferred = await m.maintain(1000, true);
  assert.deepEqual(deferred.map((r) => [r.store, r.outcome, r.detail]), [
    ['uuid_to_int', 'deferred-pin', 'min pinned generation 0'],
    ['int_to_uuid', 'deferred-pin', 'min pinned generation 0']]);
  assert.equal(m.currentGeneration(), 0n);
  pin.release();
  const compacted = await m.maintain(1000, true);
  assert.deepEqual(compacted.map((r) => r.outcome), ['compacted', 'compacted']);
  assert.equal(m.currentGeneration(), 1n);
  const p1 = m.pin(1n);
  assert.equal(m.getInt(uuid(0)), 0, 'the compacted base serves the same ints');
  p1.release();
});

test('pins belong to the open mapper, outlive its object, and a collected pin unpins', async () => {
  const { mapper: m, config } = freshMapper(NativeBinaryIdMapper);
  const other = NativeBinaryIdMapper.create(config);
  (() => m.pin(0n))();  // dropped while held
  assert.equal(other.minPinnedGeneration(), 0n, 'a second opening shares the open mapper, pins included');
  assert.equal(m.minPinnedGeneration(), 0n);
  await collectGarbage();
  assert.equal(m.minPinnedGeneration(), null, 'the finaliser released the abandoned pin');

  // The mapper object and its stores may go first; the pin still answers
  // and releases.
  const orphan = (() => NativeBinaryIdMapper.create(config).pin(0n))();
  await collectGarbage();
  assert.equal(orphan.isHeld(), true);
  orphan.release();
  assert.deepEqual([orphan.generation(), orphan.isHeld()], [0n, false]);
});

test('iterator: batches of live ints up to the watermark at creation', () => {
  const { mapper: m } = freshMapper(NativeBinaryIdMapper, { idSpace: 'u32' });
  const empty = m.iterator();
  assert.ok(empty instanceof NativeBinaryIdMapperIter);
  assert.deepEqual([empty.rangeEnd(), empty.cursor(), empty.isDone()], [0n, 0n, true]);
  assert.equal(empty.nextBatch(10), null);

  for (let n = 0; n < 10; n++) m.getOrAssign(uuid(n));
  m.remove(uuid(3));
  const it = m.iterator();
  m.getOrAssign(uuid(10));  // after creation: never visited
  assert.equal(it.rangeEnd(), 10n);
  assert.deepEqual(it.nextBatch(0), []);
  assert.equal(it.cursor(), 0n);
  const steps = [];
  for (let batch; (batch = it.nextBatch(4)) !== null;) steps.push([batch, it.cursor()]);
  assert.deepEqual(steps, [[[0n, 1n, 2n], 4n], [[4n, 5n, 6n, 7n], 8n], [[8n, 9n], 10n]]);
  assert.deepEqual([it.isDone(), it.nextBatch(0), it.rangeEnd()], [true, null, 10n]);

  // An int removed before the cursor reaches it is skipped; a huge batch
  // scans only up to the range end.
  const late = m.iterator();
  assert.deepEqual(late.nextBatch(2), [0n, 1n]);
  m.remove(uuid(5));
  assert.deepEqual(late.nextBatch(4294967295), [2n, 4n, 6n, 7n, 8n, 9n, 10n]);
  assert.equal(late.cursor(), 11n);
  throwsWith(() => it.nextBatch('4'), 'NumberExpected', 'Failed to convert napi value String into rust type `u32`');
});

test('an iterator keeps the stores open after its mapper object is collected', async () => {
  const it = (() => {
    const { mapper: m } = freshMapper(NativeBinaryIdMapper);
    for (let n = 0; n < 3; n++) m.getOrAssignBig(uuid(n));
    return m.iterator();
  })();
  await collectGarbage();
  assert.deepEqual(it.nextBatch(8), [0n, 1n, 2n]);
});
