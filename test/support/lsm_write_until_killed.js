'use strict';
// Child of lsm_engine_crash.test.js: opens an LSM engine over a directory
// and writes postings at-ack, one line per acknowledged write ("<int> 1"
// for an insert, "<int> 0" for a delete), with a flushAsync drain (table
// registered, logs committed) every 300 writes, until it is killed.
const path = require('node:path');
const { engine } = require('./load');

const [dir, startText] = process.argv.slice(2);
const lsm = engine.NativeLsmEngine.openWithDir(dir);
process.stdout.write('open\n');
let n = Number(startText);
let table = 0;

async function run() {
  for (;;) {
    for (let k = 0; k < 300; ++k, ++n) {
      // Every fifth write deletes the int written just before it.
      if (n % 5 === 4) {
        lsm.delete('f', `v${(n - 1) % 7}`, n - 1);
        process.stdout.write(`${n - 1} 0\n`);
      } else {
        lsm.insert('f', `v${n % 7}`, n);
        process.stdout.write(`${n} 1\n`);
      }
    }
    const target = path.join(dir, 'tables', `t-${process.pid}-${table++}.sst`);
    const out = await lsm.flushAsync(target);
    if (out) {
      lsm.registerSstablePath(out.path);
      lsm.commitFlushThrough(out.lastDurableEpoch);
    }
  }
}
run();
