'use strict';
// NativeVectorTombstoneLog as JavaScript sees it: the factory, BigInt
// arguments and results, the shapes of its rows, commits, trims, and the
// sharing of an open log.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');
const { collectGarbage } = require('./support/gc');

const { NativeVectorTombstoneLog } = engine;

const roots = [];
function freshPath() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-tomb-'));
  roots.push(root);
  return path.join(root, 'tombstones.log');
}
test.after(() => {
  for (const root of roots) fs.rmSync(root, { recursive: true, force: true });
});

test('the class: a static open, enumerable methods in code-point order, no constructor from JavaScript', () => {
  assert.deepEqual(Object.keys(NativeVectorTombstoneLog.prototype), [
    'appendDelete', 'appendResurrect', 'commitThrough', 'consumedMaxGeneration', 'currentEpoch',
    'deletedCount', 'deletedInts', 'filePath', 'flushedEpoch', 'highestGeneration', 'openStats',
    'retainedRecords', 'trimLog']);
  assert.equal(typeof NativeVectorTombstoneLog.open, 'function');
  assert.equal(Object.keys(NativeVectorTombstoneLog).includes('open'), false);
  throwsWith(() => new NativeVectorTombstoneLog(), 'GenericFailure',
    'Use NativeVectorTombstoneLog.open() to create an instance');
  assert.throws(() => NativeVectorTombstoneLog.open(42), (e) => e.code === 'StringExpected');
  assert.throws(() => NativeVectorTombstoneLog.open('/tmp/a\0b'), (e) => e.code === 'InvalidArg');
});

test('appends, reads and commits with BigInts', () => {
  const file = freshPath();
  const log = NativeVectorTombstoneLog.open(file);
  assert.ok(log instanceof NativeVectorTombstoneLog);
  assert.equal(log.filePath(), file);
  assert.deepEqual([log.currentEpoch(), log.flushedEpoch(), log.highestGeneration()], [0n, 0n, 0n]);
  assert.deepEqual(log.deletedInts(), []);
  assert.deepEqual(log.openStats(), {
    activeRecords: 0, archiveRecovered: 0, archivesUnreadable: 0, tornTailBytes: 0, recreatedWithArchives: false,
  });

  assert.equal(log.appendDelete(7n, 3n), undefined);
  log.appendResurrect(7n, 4n);
  assert.deepEqual(log.deletedInts(), []);
  assert.equal(log.deletedCount(), 0);
  assert.deepEqual(log.retainedRecords(), [
    { epoch: 1n, kind: 0, entityInt: 7n, generation: 3n },
    { epoch: 2n, kind: 1, entityInt: 7n, generation: 4n },
  ]);
  assert.equal(log.highestGeneration(), 4n);
  log.appendDelete(2n ** 64n + 9n, 5n);  // only the lowest word is read
  log.appendDelete(2n ** 64n - 1n, 1n);
  log.appendDelete(0n, 1n);
  assert.deepEqual(log.deletedInts(), [0n, 9n, 2n ** 64n - 1n]);
  assert.equal(log.deletedCount(), 3);

  const cases = [
    [() => log.appendDelete(-1n, 1n), 'GenericFailure', 'BigInt must be non-negative'],
    [() => log.appendResurrect(1n, -2n), 'GenericFailure', 'BigInt must be non-negative'],
    [() => log.commitThrough(-1n), 'GenericFailure', 'BigInt must be non-negative'],
  ];
  for (const [call, code, message] of cases) throwsWith(call, code, message);
  assert.throws(() => log.appendDelete(1, 1n), (e) => e.code === 'BigintExpected');
  assert.equal(log.currentEpoch(), 5n, 'refused calls appended nothing');

  assert.equal(log.commitThrough(3n), 2);
  assert.deepEqual(log.retainedRecords().map((r) => r.epoch), [4n, 5n]);
  assert.equal(log.flushedEpoch(), 3n);
  assert.equal(log.consumedMaxGeneration(), 5n);
  assert.equal(log.commitThrough(2n), 0);
  throwsWith(() => log.commitThrough(6n), 'GenericFailure',
    'tombstone consume failed: epoch 6 is above the current epoch 5; committing through it would hide records appended later at the next open');
  assert.ok(fs.existsSync(`${file}.3.archive`));

  const rows = log.trimLog();
  assert.deepEqual(rows, [
    { arena: 'vector tombstone log', path: file, beforeBytes: 1048576, afterBytes: 4096 + 80 },
    { arena: 'vector tombstone log archive @3', path: `${file}.3.archive`, beforeBytes: 1048576, afterBytes: 4096 + 200 },
  ]);
  assert.equal(fs.statSync(file).size, 4096 + 80);
});

test('a second open shares the open log; once both objects are collected a reopen reads the file afresh', async () => {
  const file = freshPath();
  let first = NativeVectorTombstoneLog.open(file);
  first.appendDelete(11n, 2n);
  first.appendDelete(12n, 3n);
  first.appendDelete(13n, 4n);
  let second = NativeVectorTombstoneLog.open(file);
  assert.equal(second.commitThrough(1n), 2);
  assert.equal(first.consumedMaxGeneration(), 2n, 'one state behind both objects');
  assert.deepEqual(first.deletedInts(), [12n, 13n]);
  const records = second.retainedRecords();
  first = null;
  second = null;
  await collectGarbage();
  const again = NativeVectorTombstoneLog.open(file);
  assert.deepEqual(again.retainedRecords(), records);
  assert.deepEqual(again.deletedInts(), [12n, 13n]);
  assert.equal(again.openStats().activeRecords, 2);
  assert.equal(again.consumedMaxGeneration(), 0n);
});

test('open failures name the file fault', () => {
  const file = freshPath();
  fs.writeFileSync(file, Buffer.alloc(100));
  throwsWith(() => NativeVectorTombstoneLog.open(file), 'GenericFailure',
    'tombstone log open failed: rotating_log header: file is shorter than header (100 bytes < 4096 bytes)');
  const stranger = freshPath();
  fs.writeFileSync(stranger, Buffer.concat([Buffer.from('MMTB'), Buffer.alloc(4092)]));
  throwsWith(() => NativeVectorTombstoneLog.open(stranger), 'GenericFailure',
    'tombstone log open failed: rotating_log header: bad magic: expected [86, 84, 77, 66], got [77, 77, 84, 66]');
});
