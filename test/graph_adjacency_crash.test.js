'use strict';
// A process adding verbs to a persistent graph index is killed with SIGKILL
// mid-write, a few times over: the reopened index holds the verb int and
// the endpoints of every add that returned.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { engine } = require('./support/load');
const { runUntilKilled } = require('./support/kill_child');

const { uuid } = require('./support/graph');

// Runs the child until it acknowledged `atLeast` adds,
// kills it, and returns the acknowledged [n, verbInt] pairs.
function addUntilKilled(dir, start, atLeast) {
  return runUntilKilled('add_verbs_until_killed.js', [dir, String(start)], atLeast, 'index');
}

test('every acknowledged add keeps its verb int and endpoints through SIGKILL', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-graph-crash-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const acked = [];
  let start = 0;
  for (let round = 0; round < 3; round++) {
    const got = await addUntilKilled(dir, start, 50 + 50 * round);
    assert.ok(got.length > 0, `round ${round} acknowledged nothing`);
    acked.push(...got);
    start = got[got.length - 1][0] + 1000;  // past anything added unreported
  }
  const graph = new engine.NativeGraphAdjacencyIndex({ persistenceDir: dir });
  const ints = acked.map(([, v]) => v);
  assert.equal(new Set(ints).size, ints.length, 'no verb int was handed out twice');
  assert.deepEqual(graph.verbIntsToUuids(ints), acked.map(([n]) => uuid(n)));
  for (const [n] of acked) {
    assert.deepEqual(graph.getVerbEndpointsAtGeneration(uuid(n), 2n ** 64n - 1n),
      { sourceInt: BigInt(n), targetInt: BigInt(n + 1), verbType: n % 127 }, `verb ${n}`);
  }
  assert.ok(graph.verbEndpointsCount() >= BigInt(acked.length));
  // A new verb gets an int no acknowledged verb holds.
  const fresh = graph.addVerbWithEndpoints(uuid(1e9), 1n, 2n, 'relatedTo', '', 0n).verbInt;
  assert.ok(!ints.includes(fresh));
});
