'use strict';
// A process that builds a shadow generation from canonical pages, swaps it
// in and keeps indexing is killed with SIGKILL: the reopened engine serves
// the whole swapped build and every acknowledged write after it.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { engine } = require('./support/load');
const { runUntilKilled } = require('./support/kill_child');
const { storeDirs, uuid, uuidText } = require('./support/binary_id_mapper');

const ROWS = 20;

test('a swapped shadow build and the writes after it survive SIGKILL', async () => {
  const dirs = storeDirs();
  const engineDir = path.join(dirs.root, 'shadow');
  const acked = await runUntilKilled('shadow_build_until_killed.js',
    [dirs.uuidToIntPath, dirs.intToUuidPath, engineDir, String(ROWS)], 40, 'shadow build');
  const index = new engine.NativeMetadataIndex();
  index.setIdMapper(engine.NativeBinaryIdMapper.openExisting(dirs));
  index.setLsmEngine(engine.NativeLsmEngine.openWithDir(engineDir));
  for (let n = 0; n < ROWS; n++)
    assert.deepEqual(index.getIds('f', `"v${n}"`), [uuidText(uuid(n))], `page row ${n}`);
  for (const [n, entityInt] of acked) {
    assert.equal(index.uuidToIntBig(uuidText(uuid(n))), entityInt);
    assert.deepEqual(index.getIds('f', `"v${n}"`), [uuidText(uuid(n))], `indexed after the swap: ${n}`);
  }
});
