'use strict';
// A process minting at-ack is killed with SIGKILL mid-write, a few times
// over: the reopened mapper holds every int that a mint acknowledged.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { engine } = require('./support/load');
const { storeDirs, uuid } = require('./support/binary_id_mapper');

// Runs the child until it has acknowledged `atLeast` mints (or 3 s passed),
// kills it, and returns the acknowledged [n, int] pairs.
function mintUntilKilled(dirs, start, atLeast) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath,
      [path.join(__dirname, 'support', 'mint_until_killed.js'), dirs.uuidToIntPath, dirs.intToUuidPath, String(start)],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    let text = '';
    let opened = false;
    const acked = [];
    const kill = () => child.kill('SIGKILL');
    const timer = setTimeout(kill, 3000);
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const lines = text.split('\n');
      text = lines.pop();  // a line cut by the kill is not an acknowledgement
      for (const line of lines) {
        if (line === 'open') { opened = true; continue; }
        const [n, entityInt] = line.split(' ');
        acked.push([Number(n), BigInt(entityInt)]);
      }
      if (acked.length >= atLeast) kill();
    });
    child.on('error', reject);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      if (!opened) reject(new Error(`the child did not open the mapper (exit ${code}, ${signal})`));
      else resolve(acked);
    });
  });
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
