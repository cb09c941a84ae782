'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');

const {
  deepShardNormalizeUuid, deepShardPrefix, deepShardLayoutPath, deepShardPrefixLen,
  deepShardBucketCount, NativeShardMigrationManifest: Manifest, planHydration,
  estimateSortLatencyUs, hydrationNsPerCompare, hydrationMigrationThresholdUs,
  shardMigrationSustainedThreshold, shouldStartShardMigration, shardMigrationManifestVersion,
} = engine;

const UUID = '3FA85F64-57A7-45B2-B3FC-2C963F66AFA6';
const HEX = '3fa85f6457a745b2b3fc2c963f66afa6';
const LENGTH = (n) => `layout: invalid UUID length (expected 32 hex chars, got ${n})`;

test('module functions in their registration places', () => {
  const names = Object.keys(engine);
  const run = (first, count) => names.slice(names.indexOf(first), names.indexOf(first) + count);
  assert.deepEqual(run('deepShardPrefix', 5), ['deepShardPrefix', 'deepShardPrefixLen',
    'deepShardLayoutPath', 'deepShardBucketCount', 'deepShardNormalizeUuid']);
  assert.deepEqual(run('shouldStartShardMigration', 7), ['shouldStartShardMigration',
    'shardMigrationManifestVersion', 'shardMigrationSustainedThreshold', 'planHydration',
    'estimateSortLatencyUs', 'hydrationNsPerCompare', 'hydrationMigrationThresholdUs']);
});

test('deep-shard layout at both depths', () => {
  assert.equal(deepShardNormalizeUuid(` ${UUID}\n`), HEX);
  assert.equal(deepShardPrefix(UUID, 2), '3f');
  assert.equal(deepShardPrefix(UUID, 3), '3f/a8/5f');
  assert.equal(deepShardLayoutPath(UUID, 2), `3f/${HEX}`);
  assert.equal(deepShardLayoutPath(UUID, 3), `3f/a8/5f/${HEX}`);
  assert.equal(deepShardPrefix(UUID, 2.7), '3f');  // read as 2
  // depth -> [prefix length, buckets]
  for (const [depth, len, buckets] of [[2, 2, 256], [3, 6, 16777216], [4, 0, 0], [258, 0, 0], [-1, 0, 0]]) {
    assert.equal(deepShardPrefixLen(depth), len, `depth ${depth}`);
    assert.equal(deepShardBucketCount(depth), buckets, `depth ${depth}`);
  }
});

test('deep-shard refusals: the depth before the UUID', () => {
  const depth = (n) => `deep_shard: unsupported shard_depth (${n}); expected 2 or 3`;
  throwsWith(() => deepShardPrefix('bad', 4), 'GenericFailure', depth(4));
  throwsWith(() => deepShardLayoutPath(UUID, -1), 'GenericFailure', depth(4294967295));
  throwsWith(() => deepShardPrefix(UUID, 0), 'GenericFailure', depth(0));
  throwsWith(() => deepShardPrefix('', 2), 'GenericFailure', 'deep_shard: layout: UUID is required');
  throwsWith(() => deepShardNormalizeUuid('----'), 'GenericFailure', `deep_shard: ${LENGTH(0)}`);
  throwsWith(() => deepShardNormalizeUuid('3fa85Gf457a745b2b3fc2c963f66afa6'), 'GenericFailure',
    "deep_shard: layout: invalid UUID \u2014 non-hex character 'g' at position 5");
  throwsWith(() => deepShardNormalizeUuid('3fa85f64\u00e9a745b2b3fc2c963f66afa6'), 'GenericFailure',
    "deep_shard: layout: invalid UUID \u2014 non-hex character '\u00e9' at position 8");
  throwsWith(() => deepShardPrefix(UUID), 'NumberExpected',
    'Failed to convert napi value Undefined into rust type `u32`');
  throwsWith(() => deepShardPrefix(5, 2), 'StringExpected',
    'Failed to convert napi value Number 5 into rust type `String`');
  throwsWith(() => deepShardPrefixLen('2'), 'NumberExpected',
    'Failed to convert napi value String into rust type `u32`');
});

test('a migration from depth 2 to 3, its summaries and paths', () => {
  assert.equal(shardMigrationManifestVersion(), 1);
  const m = new Manifest(2);
  assert.equal(m.version, 1);
  assert.equal(m.currentDepth, 2);
  assert.deepEqual(m.stateSummary(), { stateKind: 'idle' });
  assert.deepEqual(m.resolveLayoutPaths(UUID), [`3f/${HEX}`]);
  assert.equal(m.startMigration(3, 500n, 120n), undefined);
  const migrating = m.stateSummary();
  assert.deepEqual(Object.keys(migrating),
    ['stateKind', 'targetDepth', 'scanned', 'total', 'startedAtMs', 'lastProgressAtMs']);
  assert.deepEqual(migrating, { stateKind: 'migrating', targetDepth: 3, scanned: 0n, total: 500n,
    startedAtMs: 120n, lastProgressAtMs: 120n });
  assert.deepEqual(m.resolveLayoutPaths(UUID), [`3f/a8/5f/${HEX}`, `3f/${HEX}`]);
  m.recordProgress(700n, 130n);
  assert.equal(m.stateSummary().scanned, 700n);
  m.beginCommit(140n);
  assert.deepEqual(m.stateSummary(), { stateKind: 'committing', targetDepth: 3, startedAtMs: 140n });
  m.finalizeCommit();
  assert.equal(m.currentDepth, 3);
  assert.deepEqual(m.stateSummary(), { stateKind: 'idle' });
  assert.throws(() => { m.currentDepth = 2; }, TypeError);  // read-only
});

test('manifest refusals', () => {
  const already = 'shard_migration: cannot start a new migration while one is already in progress';
  const notStarted = 'shard_migration: state is Idle \u2014 start_migration must be called first';
  throwsWith(() => new Manifest(4), 'GenericFailure',
    'shard_migration: unsupported shard depth (4); expected 2 or 3');
  const m = new Manifest(2);
  throwsWith(() => m.startMigration(2, 1n, 1n), 'GenericFailure',
    'shard_migration: target_depth Two matches current_depth \u2014 no migration needed');
  throwsWith(() => m.beginCommit(1n), 'GenericFailure', notStarted);
  throwsWith(() => m.finalizeCommit(), 'GenericFailure',
    'shard_migration: finalize_commit requires state Committing, was Idle');
  throwsWith(() => m.startMigration(3, -1n, 0n), 'GenericFailure',
    'shard_migration: totalUuids cannot be negative');
  throwsWith(() => m.startMigration(3, 2n ** 64n, 0n), 'GenericFailure',
    'shard_migration: totalUuids exceeds u64 range');
  throwsWith(() => m.startMigration(3, 1n, -(2n ** 70n)), 'GenericFailure',
    'shard_migration: nowMs cannot be negative');
  throwsWith(() => m.startMigration(3, 5, 0n), 'BigintExpected', '');
  throwsWith(() => m.resolveLayoutPaths('abc'), 'GenericFailure',
    `shard_migration: layout_path failed for UUID abc: ${LENGTH(3)}`);
  m.startMigration(3, 2n ** 64n - 1n, 0n);
  throwsWith(() => m.startMigration(3, 1n, 1n), 'GenericFailure', already);
  throwsWith(() => m.finalizeCommit(), 'GenericFailure',
    'shard_migration: finalize_commit requires state Committing, was Migrating');
  throwsWith(() => m.recordProgress(-1n, 0n), 'GenericFailure', 'shard_migration: scanned cannot be negative');
  m.beginCommit(9n);
  throwsWith(() => m.beginCommit(9n), 'GenericFailure', 'shard_migration: state is already Committing');
  throwsWith(() => m.recordProgress(1n, 1n), 'GenericFailure', notStarted);
  m.cancelMigration();
  assert.equal(m.currentDepth, 2);
  throwsWith(() => Manifest.prototype.stateSummary.call({}), 'InvalidArg',
    'Failed to unwrap exclusive reference of `NativeShardMigrationManifest` type from napi value');
});

test('manifest bytes: the document, fromBytes, and what it refuses', () => {
  const idle = new Manifest(2).toBytes();
  assert.ok(Buffer.isBuffer(idle));
  assert.equal(idle.toString(), '{\n  "version": 1,\n  "currentDepth": "two",\n  "state": {\n' +
    '    "kind": "idle"\n  }\n}');
  const m = new Manifest(2);
  m.startMigration(3, 2n ** 64n - 1n, 120n);
  const bytes = m.toBytes();
  assert.match(bytes.toString(), /"total": 18446744073709551615,/);
  const back = Manifest.fromBytes(bytes);
  assert.ok(back instanceof Manifest);
  assert.deepEqual(back.stateSummary(), m.stateSummary());
  assert.deepEqual(back.toBytes(), bytes);

  const doc = (o) => Buffer.from(JSON.stringify(o));
  const state = { kind: 'idle' };
  throwsWith(() => Manifest.fromBytes(doc({ version: 2, currentDepth: 'two', state })), 'GenericFailure',
    'shard_migration: unsupported manifest version 2 (expected 1)');
  assert.equal(Manifest.fromBytes(doc({ version: 1, currentDepth: 'three', state, extra: [1] })).currentDepth, 3);
  // Decoding faults: the message keeps the prefix and ends with the position.
  for (const [bytesOf, fault] of [
    [doc({ version: 1, currentDepth: 'two' }), 'missing field `state`'],
    [Buffer.from('{"version":1,"version":1,"currentDepth":"two","state":{"kind":"idle"}}'), 'duplicate field `version`'],
    [Buffer.concat([idle, idle]), ''],
    [Buffer.from(''), ''],
  ]) {
    assert.throws(() => Manifest.fromBytes(bytesOf), (e) => {
      assert.equal(e.code, 'GenericFailure');
      assert.ok(e.message.startsWith(`shard_migration: manifest JSON decode failed: ${fault}`), e.message);
      assert.match(e.message, / at line \d+ column \d+$/);
      return true;
    });
  }
  throwsWith(() => Manifest.fromBytes('{}'), 'InvalidArg', 'Failed to create reference from Buffer');
});

test('sort estimates and the constants', () => {
  assert.equal(hydrationNsPerCompare(), 15);
  assert.equal(hydrationMigrationThresholdUs(), 100000);
  assert.equal(shardMigrationSustainedThreshold(), 10);
  for (const [n, us] of [[0, 0], [1, 0], [10, 0], [66, 6], [67, 7], [1000, 150], [100000, 25500],
    [1000000, 300000], [-1, 2061584301], [4294967296 + 66, 6]]) {
    assert.equal(estimateSortLatencyUs(n), us, `n ${n}`);
  }
});

test('hydration plans group UUIDs as passed', () => {
  const lower = HEX;
  const other = '00000000-0000-0000-0000-000000000001';
  const plan = planHydration([UUID, other, lower], 2);
  assert.deepEqual(Object.keys(plan), ['shardDepth', 'totalUuidCount', 'shards', 'maxShardSortUs',
    'migrationThresholdUs', 'migrationRecommended']);
  assert.equal(plan.totalUuidCount, 3);
  const byPrefix = Object.fromEntries(plan.shards.map((s) => [s.shardPrefix, s]));
  assert.deepEqual(Object.keys(plan.shards[0]), ['shardPrefix', 'uuids', 'estimatedSortNs', 'estimatedSortUs']);
  assert.deepEqual(byPrefix['3f'].uuids, [UUID, lower]);
  assert.deepEqual(byPrefix['00'].uuids, [other]);
  assert.equal(planHydration([UUID], 3).shards[0].shardPrefix, '3f/a8/5f');
  assert.deepEqual(planHydration([], 2), { shardDepth: 2, totalUuidCount: 0, shards: [], maxShardSortUs: 0,
    migrationThresholdUs: 100000, migrationRecommended: false });

  // One shard of 1000 UUIDs.
  const many = Array.from({ length: 1000 }, (_, i) => `ab${i.toString(16).padStart(30, '0')}`);
  const big = planHydration(many, 2);
  assert.deepEqual(big.shards.map((s) => [s.estimatedSortUs, s.estimatedSortNs]), [[150, 150000]]);
  assert.equal(big.maxShardSortUs, 150);
  assert.equal(big.migrationRecommended, false);

  throwsWith(() => planHydration([], 5), 'GenericFailure',
    'planHydration: unsupported shard_depth (5); expected 2 or 3');
  throwsWith(() => planHydration([UUID, 'nope', UUID], 2), 'GenericFailure',
    `planHydration: hydration: UUID nope failed normalization: ${LENGTH(4)}`);
  // The array is converted before the depth is looked at.
  throwsWith(() => planHydration([UUID, 7], 9), 'StringExpected',
    'Failed to convert napi value Number 7 into rust type `String`');
  throwsWith(() => planHydration('x', 2), 'InvalidArg', 'Given napi value is not an array');
});

test('a sustained run of true samples starts a migration', () => {
  const run = (...parts) => parts.flatMap(([v, n]) => Array(n).fill(v));
  assert.equal(shouldStartShardMigration([]), false);
  assert.equal(shouldStartShardMigration(run([true, 9])), false);
  assert.equal(shouldStartShardMigration(run([true, 10])), true);
  assert.equal(shouldStartShardMigration(run([true, 10], [false, 4])), true);
  assert.equal(shouldStartShardMigration(run([true, 9], [false, 1], [true, 9])), false);
  // Every element is read first: a bad one fails even after a run.
  throwsWith(() => shouldStartShardMigration([...run([true, 10]), 1]), 'BooleanExpected',
    'Failed to convert napi value into rust type `bool`');
  throwsWith(() => shouldStartShardMigration(new Uint8Array(12)), 'InvalidArg',
    'Given napi value is not an array');
});
