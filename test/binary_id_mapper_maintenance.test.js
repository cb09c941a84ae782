'use strict';
// NativeBinaryIdMapper: maintain (asynchronous), maintenanceStatus,
// trimArenas and diagnostics.
const test = require('node:test');
const assert = require('node:assert/strict');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');
const { freshMapper, uuid, uuidText } = require('./support/binary_id_mapper');

const { NativeBinaryIdMapper } = engine;
const u32 = (options) => freshMapper(NativeBinaryIdMapper, { idSpace: 'u32', ...options });
const outcomes = (rows) => rows.map((r) => [r.store, r.outcome]);

test('maintain: small deltas are below the threshold unless forced; force null or undefined is false', async () => {
  const { mapper: m } = u32();
  m.getOrAssign(uuid(0));
  for (const force of [undefined, null, false]) {
    const rows = await m.maintain(1000, force);
    assert.deepEqual(outcomes(rows), [['uuid_to_int', 'below-threshold'], ['int_to_uuid', 'below-threshold']]);
    assert.deepEqual(Object.keys(rows[0]),
      ['store', 'outcome', 'detail', 'beforeBytes', 'afterBytes', 'tailReplayed', 'durationMs']);
    assert.equal(rows[0].detail, `${rows[0].beforeBytes} bytes ≤ threshold`);
  }
  assert.deepEqual(outcomes(await m.maintain(1000)), outcomes(await m.maintain(1000, false)));
  throwsWith(() => m.maintain(1000, 'yes'), 'BooleanExpected', 'Failed to convert napi value into rust type `bool`');
  throwsWith(() => m.maintain('1000'), 'NumberExpected', 'Failed to convert napi value String into rust type `u32`');

  const forced = await m.maintain(1000, true);
  assert.deepEqual(outcomes(forced), [['uuid_to_int', 'compacted'], ['int_to_uuid', 'compacted']]);
  assert.ok(forced[1].afterBytes < forced[1].beforeBytes, 'the delta was folded into the base');
  assert.equal(m.currentGeneration(), 1n);
  assert.equal(m.getInt(uuid(0)), 0);
  assert.deepEqual(m.maintenanceStatus().map((r) => r.lastPassOutcome), ['completed', 'completed']);
});

test('maintain with budget 0 fails the uuid_to_int build only', async () => {
  const { mapper: m } = u32();
  m.getOrAssign(uuid(0));
  const rows = await m.maintain(0, true);
  assert.equal(rows[0].outcome, 'failed');
  assert.ok(rows[0].detail.startsWith('shadow_page_mmap_kv invariant: uuid_to_int compaction exceeded its 0ns ' +
    'wall-clock budget after 0 attempts'), rows[0].detail);
  assert.equal(rows[1].outcome, 'compacted');
  const [status] = m.maintenanceStatus();
  assert.deepEqual([status.consecutiveFailures, status.lastPassOutcome, status.maintenanceLatched],
    [1, 'failed', false]);
  assert.ok(status.backoffRemainingMs > 0);
  assert.equal((await m.maintain(1000))[0].outcome, 'backing-off', 'an unforced pass waits out the backoff');
  assert.equal(m.getInt(uuid(0)), 0, 'the failed pass left the store serving');
});

test('maintain runs off the JavaScript thread: the mapper stays usable, a second call finds the first running',
  async () => {
    const { mapper: m } = u32();
    // Just past the 8 MiB threshold of both delta logs, minted in deferred mode.
    m.setLogDurability('deferred');
    const n = 165000;
    for (let i = 0; i < n; i += 10000) {
      const page = [];
      for (let j = i; j < Math.min(n, i + 10000); j++) page.push(uuidText(uuid(j)));
      m.mapperGetIntBatch(page, true);
    }
    m.flush();
    const first = m.maintain(60000, false);
    const second = m.maintain(60000, false);
    // Meanwhile, on this thread:
    assert.equal(m.getOrAssign(uuid(n)), n);
    assert.equal(m.getInt(uuid(17)), 17);
    const rows = [await first, await second];
    const byStore = (i) => rows.map((r) => r[i].outcome).sort();
    assert.deepEqual(byStore(0), ['already-running', 'compacted']);
    assert.equal(byStore(1).filter((o) => o === 'compacted').length, 1);
    assert.ok(byStore(1).every((o) => ['compacted', 'already-running', 'below-threshold'].includes(o)));
    assert.equal(m.currentGeneration(), 1n);
    for (const i of [0, 17, n - 1, n]) assert.equal(m.getInt(uuid(i)), i);
    assert.equal(m.sizeBig(), BigInt(n + 1));
  });

test('maintenanceStatus: two rows with the arena fields', () => {
  const { mapper: m } = u32();
  for (let i = 0; i < 10; i++) m.getOrAssign(uuid(i));
  const rows = m.maintenanceStatus();
  assert.deepEqual(rows.map((r) => r.store), ['uuid_to_int', 'int_to_uuid']);
  assert.deepEqual(Object.keys(rows[0]), ['store', 'deltaBytes', 'debtBytes', 'thresholdBytes', 'overThreshold',
    'consecutiveFailures', 'maintenanceLatched', 'brakeEngaged', 'urgency', 'lastPassOutcome',
    'backoffRemainingMs', 'arenaReservedBytes', 'arenaNeededBytes']);
  for (const r of rows) {
    assert.deepEqual([r.thresholdBytes, r.debtBytes, r.overThreshold, r.urgency, r.lastPassOutcome],
      [8388608, 0, false, 'normal', 'never']);
    assert.equal(r.deltaBytes, 4096 + 10 * 52, 'ten 52-byte records behind the header page');
    assert.equal(r.arenaReservedBytes, 8388608);
  }
  assert.equal(rows[0].arenaNeededBytes, 8388608);
  assert.equal(rows[1].arenaNeededBytes, 4576, '4096 + 48 x next_int');
});

test('trimArenas on a fresh mapper: the four files of the two stores, in order', () => {
  for (const [idSpace, u2iAfter] of [['u64', 21632], ['u32', 21376]]) {
    const { mapper: m, config, dirs } = freshMapper(NativeBinaryIdMapper, { idSpace });
    const rows = m.trimArenas();
    assert.deepEqual(rows, [
      { arena: 'uuid_to_int', path: `${dirs.uuidToIntPath}/base-0.mkv`, beforeBytes: 8388608, afterBytes: u2iAfter },
      { arena: 'uuid_to_int delta', path: `${dirs.uuidToIntPath}/delta-1.log`, beforeBytes: 1048576, afterBytes: 4096 },
      { arena: 'int_to_uuid', path: `${dirs.intToUuidPath}/base-0.bin`, beforeBytes: 8388608, afterBytes: 4120 },
      { arena: 'int_to_uuid delta', path: `${dirs.intToUuidPath}/delta-1.log`, beforeBytes: 1048576, afterBytes: 4096 },
    ]);
    assert.deepEqual(m.maintenanceStatus().map((r) => r.arenaReservedBytes), [u2iAfter, 4120]);
    const again = m.trimArenas();
    assert.deepEqual(again.map((r) => [r.beforeBytes, r.afterBytes]),
      [[u2iAfter, u2iAfter], [4096, 4096], [4120, 4120], [4096, 4096]]);

    // The trimmed stores go on: the logs grow again, the int_to_uuid base
    // has one slot but mints live in its delta until a compaction grows it.
    for (let i = 0; i < 100; i++) m.getOrAssignBig(uuid(i));
    const reopened = NativeBinaryIdMapper.openExisting(config);
    assert.equal(reopened.getIntBig(uuid(99)), 99n);
    assert.deepEqual(reopened.getUuidBig(42n), uuid(42));
  }
});

test('trimArenas: an int_to_uuid base shrinks to twice its watermark in slots, rounded up to a power of two', async () => {
  for (const [minted, after] of [[0, 4120], [3, 4288], [5, 4480], [8, 4480], [9, 4096 + 24 * 32]]) {
    const { mapper: m } = u32();
    for (let i = 0; i < minted; i++) m.getOrAssign(uuid(i));
    await m.maintain(10000, true);  // the compacted base records the watermark
    const row = m.trimArenas().find((r) => r.arena === 'int_to_uuid');
    assert.deepEqual([row.beforeBytes, row.afterBytes], [8388608, after], `next_int ${minted}`);
    for (let i = 0; i < minted; i++) assert.deepEqual(m.getUuid(i), uuid(i));
  }
});

test('trimArenas with a pin: both bases refused, the logs still trimmed', () => {
  const { mapper: m } = u32();
  const pin = m.pin(0n);
  const rows = m.trimArenas();
  const r1 = 'a time-travel view still pins generation 0 and holds its own mapping of this base — truncating ' +
    'under it would fault its next read. The reservation stands; the next clean close after the pin drops trims it.';
  assert.deepEqual(rows.map((r) => [r.arena, r.refused, r.beforeBytes, r.afterBytes]), [
    ['uuid_to_int', r1, 8388608, 8388608],
    ['uuid_to_int delta', undefined, 1048576, 4096],
    ['int_to_uuid', r1, 8388608, 8388608],
    ['int_to_uuid delta', undefined, 1048576, 4096],
  ]);
  assert.equal('refused' in rows[1], false);
  pin.release();
  assert.deepEqual(m.trimArenas().map((r) => r.afterBytes), [21376, 4096, 4120, 4096]);
});

test('diagnostics in both id spaces', () => {
  const keys = ['uuidSize', 'intSize', 'intToUuidEntrySize', 'assignShards', 'size', 'nextInt', 'sizeBig',
    'nextIntBig', 'idSpace'];
  const { mapper: wide } = freshMapper(NativeBinaryIdMapper);
  const { mapper: narrow } = u32();
  for (const m of [wide, narrow]) {
    for (let i = 0; i < 3; i++) m.getOrAssignBig(uuid(i));
    m.remove(uuid(1));
  }
  const w = wide.diagnostics();
  assert.deepEqual(Object.keys(w), keys);
  assert.deepEqual(w, { uuidSize: 16, intSize: 8, intToUuidEntrySize: 24, assignShards: 256, size: 0,
    nextInt: 0, sizeBig: 2n, nextIntBig: 3n, idSpace: 'u64' });
  assert.deepEqual(narrow.diagnostics(), { uuidSize: 16, intSize: 4, intToUuidEntrySize: 24, assignShards: 256,
    size: 2, nextInt: 3, sizeBig: 2n, nextIntBig: 3n, idSpace: 'u32' });
});
