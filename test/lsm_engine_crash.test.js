'use strict';
// A process writing postings at-ack, draining them to tables and
// committing its logs, is killed with SIGKILL mid-write a few times over:
// the reopened engine, with the tables it registered, holds every
// acknowledged insert and none of the acknowledged deletes.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { engine } = require('./support/load');
const { runUntilKilled } = require('./support/kill_child');

test('every acknowledged posting survives SIGKILL', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-lsm-crash-'));
  try {
    const state = new Map();  // int -> present
    let start = 0;
    for (let round = 0; round < 4; round++) {
      const acked = await runUntilKilled('lsm_write_until_killed.js', [dir, String(start)],
        500 + 250 * round, 'engine');
      assert.ok(acked.length > 0, `round ${round} acknowledged nothing`);
      for (const [n, inserted] of acked) state.set(n, inserted === 1n);
      // The write after the last acknowledged one may have happened
      // unreported: when it is the delete of the last int, that int may be
      // either way.
      const [last, lastInserted] = acked[acked.length - 1];
      if (lastInserted === 1n && last % 5 === 3) state.delete(last);
      start = Math.ceil((acked[acked.length - 1][0] + 1000) / 5) * 5;
    }
    // Every finished drain (renamed into place; temporaries end in .tmp).
    // Each round writes ints of its own, so a drain that was never
    // registered only repeats what the logs hold.
    // A child slowed down enough may be killed before its first drain.
    const tableDir = path.join(dir, 'tables');
    const tables = (fs.existsSync(tableDir) ? fs.readdirSync(tableDir) : [])
      .filter((name) => name.endsWith('.sst')).map((name) => path.join(tableDir, name));
    const lsm = engine.NativeLsmEngine.openWithDir(dir);
    const present = new Set();
    for (let v = 0; v < 7; ++v) {
      const list = lsm.readPostingListFromPaths('f', `v${v}`, tables);
      for (const n of u32Ints(list)) present.add(n);
    }
    assert.ok(present.size > 0);
    for (const [n, inserted] of state)
      assert.equal(present.has(n), inserted, `int ${n} (${inserted ? 'inserted' : 'deleted'})`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// The ints of a portable 32-bit bitmap (array and bitmap containers).
function u32Ints(buffer) {
  const out = [];
  const n = buffer.readUInt32LE(4);
  let at = 8 + 8 * n;
  for (let i = 0; i < n; ++i) {
    const key = buffer.readUInt16LE(8 + 4 * i);
    const card = buffer.readUInt16LE(10 + 4 * i) + 1;
    if (card > 4096) {
      for (let w = 0; w < 1024; ++w, at += 8) {
        const word = buffer.readBigUInt64LE(at);
        for (let b = 0n; b < 64n; ++b) if ((word >> b) & 1n) out.push(key * 65536 + w * 64 + Number(b));
      }
    } else {
      for (let j = 0; j < card; ++j, at += 2) out.push(key * 65536 + buffer.readUInt16LE(at));
    }
  }
  return out;
}
