'use strict';
// Runs a writer script in a child process and kills it with SIGKILL once it
// has acknowledged `atLeast` writes. The child prints "open" once its store
// is open, then one line "<n> <int>" per acknowledged write. Resolves with
// the acknowledged [n, BigInt] pairs; a line cut by the kill is not an
// acknowledgement.
//
// The kill waits for the child's progress, never for the clock alone: a
// loaded machine may take seconds to start a child. Only a child that prints
// nothing for kStallMs is killed without it (and fails the test when it had
// not opened).
const path = require('node:path');
const { spawn } = require('node:child_process');

const kStallMs = 60000;

// With `afterMs`, the kill comes that many milliseconds after "open"
// instead, however many writes were acknowledged by then.
function runUntilKilled(script, args, atLeast, what, { afterMs } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(__dirname, script), ...args],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    let text = '';
    let opened = false;
    const acked = [];
    const kill = () => child.kill('SIGKILL');
    let stall = setTimeout(kill, kStallMs);
    child.stdout.on('data', (chunk) => {
      clearTimeout(stall);
      stall = setTimeout(kill, kStallMs);
      text += chunk;
      const lines = text.split('\n');
      text = lines.pop();
      for (const line of lines) {
        if (line === 'open') {
          opened = true;
          if (afterMs !== undefined) setTimeout(kill, afterMs);
          continue;
        }
        const [n, int] = line.split(' ');
        acked.push([Number(n), BigInt(int)]);
      }
      if (afterMs === undefined && opened && acked.length >= atLeast) kill();
    });
    child.on('error', reject);
    child.on('exit', (code, signal) => {
      clearTimeout(stall);
      if (!opened) reject(new Error(`the child did not open the ${what} (exit ${code}, ${signal})`));
      else resolve(acked);
    });
  });
}

module.exports = { runUntilKilled };
