'use strict';
// NativeGraphAdjacencyIndex maintenance: maintain, maintenanceStatus,
// trimArenas and registerMaintenanceJob, on in-memory and persistent indexes.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');

const { NativeGraphAdjacencyIndex: Graph, NativeJobRuntime } = engine;
const { uuid } = require('./support/graph');
const dirs = [];
const tempDir = () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-graph-maint-'));
  dirs.push(dir);
  return dir;
};
test.after(() => { for (const dir of dirs) fs.rmSync(dir, { recursive: true, force: true }); });

const STORES = ['verb-uuid_to_int', 'verb-int_to_uuid', 'verb-endpoints'];

function persistentGraph(verbs) {
  const g = new Graph({ persistenceDir: tempDir() });
  for (let n = 0; n < verbs; n++)
    g.addVerbWithEndpoints(uuid(n), BigInt(n), BigInt(n + 1), 'relatedTo', '', BigInt(n + 1));
  return g;
}

test('an index without a persistence directory has nothing to maintain', async () => {
  const g = new Graph({});
  g.addVerbWithEndpoints(uuid(1), 1n, 2n, 'relatedTo', '', 0n);
  assert.deepEqual(await g.maintain(0), []);
  assert.deepEqual(await g.maintain(0, true), []);
  assert.deepEqual(g.maintenanceStatus(), []);
  assert.deepEqual(g.trimArenas(), []);
});

test('maintain: rows of both stores, unforced below the threshold, forced folds', async () => {
  const g = persistentGraph(5);
  for (const force of [undefined, null, false]) {
    const rows = await g.maintain(0, force);
    assert.deepEqual(rows.map((r) => r.store), STORES);
    assert.deepEqual(Object.keys(rows[2]),
      ['store', 'outcome', 'detail', 'beforeBytes', 'afterBytes', 'tailReplayed', 'durationMs']);
    assert.equal(rows[2].outcome, 'below-threshold');
  }
  const forced = await g.maintain(0, true);
  assert.deepEqual(forced.map((r) => r.store), STORES);
  assert.equal(forced[2].outcome, 'compacted');
  assert.equal(forced[2].afterBytes, 4096);
  assert.ok(forced[2].beforeBytes > 4096);
  for (let n = 0; n < 5; n++)
    assert.deepEqual(g.getVerbEndpoints(uuid(n)),
      { sourceInt: BigInt(n), targetInt: BigInt(n + 1), verbType: 3 });
  throwsWith(() => g.maintain(0, 5), 'BooleanExpected',
    'Failed to convert napi value into rust type `bool`');
});

test('maintenanceStatus: one row per store with the endpoint arena figures', async () => {
  const g = persistentGraph(3);
  await g.maintain(0, true);
  const rows = g.maintenanceStatus();
  assert.deepEqual(rows.map((r) => r.store), STORES);
  assert.deepEqual(rows[2], {
    store: 'verb-endpoints', deltaBytes: 4096, debtBytes: 0, thresholdBytes: 4194304,
    overThreshold: false, consecutiveFailures: 0, maintenanceLatched: false,
    brakeEngaged: false, urgency: 'normal', lastPassOutcome: 'completed',
    backoffRemainingMs: 0, arenaReservedBytes: 8388608, arenaNeededBytes: 256 + 36 * 3 });
});

test('trimArenas: the namespace rows, then the endpoint base and delta log', async () => {
  const g = persistentGraph(10);
  await g.maintain(0, true);
  const rows = g.trimArenas();
  const endpoints = rows.filter((r) => r.arena.startsWith('verb-endpoints'));
  assert.ok(rows.indexOf(endpoints[0]) > 0);
  assert.ok(rows.slice(0, rows.indexOf(endpoints[0])).every((r) => r.arena.startsWith('verb-')));
  // The shared row conversion leaves `refused` out of a row that was not refused.
  assert.deepEqual(Object.keys(endpoints[0]), ['arena', 'path', 'beforeBytes', 'afterBytes']);
  assert.deepEqual([endpoints[0].arena, endpoints[0].beforeBytes, endpoints[0].afterBytes],
    ['verb-endpoints', 8388608, 256 + 36 * 10]);
  assert.equal(path.basename(endpoints[0].path), 'base-1.vep');
  assert.equal(endpoints[1].arena, 'verb-endpoints delta');
  assert.equal(g.getVerbEndpoints(uuid(9)).targetInt, 10n);
});

test('registerMaintenanceJob: a NativeJobRuntime only; registered under its name', async () => {
  const g = persistentGraph(1);
  throwsWith(() => g.registerMaintenanceJob({}, 'graph-maint', 0, 1000), 'InvalidArg',
    'Failed to recover `NativeJobRuntime` type from napi value');
  const rt = new NativeJobRuntime(tempDir(), 1);
  try {
    assert.equal(g.registerMaintenanceJob(rt, 'graph-maint', 0, 60000), undefined);
    assert.equal(g.registerMaintenanceJob(rt, 'graph-maint', 10, 60000), undefined);
    assert.equal(rt.isRegistered('graph-maint'), true);
  } finally {
    await rt.shutdown();
  }
});
