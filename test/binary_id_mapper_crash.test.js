'use strict';
// A process minting at-ack is killed with SIGKILL mid-write, a few times
// over: the reopened mapper holds every int that a mint acknowledged.
const test = require('node:test');
const assert = require('node:assert/strict');
const { engine } = require('./support/load');
const { runUntilKilled } = require('./support/kill_child');
const { storeDirs, uuid } = require('./support/binary_id_mapper');

// Runs the child until it has acknowledged `atLeast` mints,
// kills it, and returns the acknowledged [n, int] pairs.
function mintUntilKilled(dirs, start, atLeast) {
  return runUntilKilled('mint_until_killed.js', [dirs.uuidToIntPath, dirs.intToUuidPath, String(start)], atLeast, 'mapper');
}

test('every acknowledged mint survives SIGKILL', async () => {
  const dirs = storeDirs();
  const acked = [];
  let start = 0;
  for (let round = 0; round < 4; round++) {
    const got = await mintUntilKilled(dirs, start, 100 + 100 * round);
    assert.ok(got.length > 0, `round ${round} acknowledged nothing`);
    acked.push(...got);
    start = got[got.length - 1][0] + 1000;  // past anything the child may have minted unreported
  }
  const mapper = engine.NativeBinaryIdMapper.openExisting(dirs);
  const ints = new Set();
  for (const [n, entityInt] of acked) {
    assert.equal(mapper.getIntBig(uuid(n)), entityInt, `uuid(${n})`);
    assert.deepEqual(mapper.getUuidBig(entityInt), uuid(n), `int ${entityInt}`);
    ints.add(entityInt);
  }
  assert.equal(ints.size, acked.length, 'no int was handed out twice');
  const highest = acked.reduce((max, [, i]) => (i > max ? i : max), 0n);
  assert.ok(mapper.nextIntBig() > highest, 'the watermark lies above every acknowledged int');
  assert.equal(mapper.getOrAssignBig(uuid(1e9)), mapper.nextIntBig() - 1n);
});
