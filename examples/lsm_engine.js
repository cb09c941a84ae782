'use strict';
// NativeLsmEngine: the posting-list store under the metadata index, used on
// its own: postings written, flushed to an "MLSM" table, registered, and read
// after a reopen. `node examples/lsm_engine.js`
const fs = require('node:fs');
const path = require('node:path');
const tavrin = require('tavrin');

async function main(dir) {
  const lsm = tavrin.NativeLsmEngine.openWithDir(path.join(dir, 'lsm'));
  lsm.insert('city', 'paris', 1);  // (field, value, entity int): one posting
  lsm.insert('city', 'rome', 2);
  const table = await lsm.flushAsync(path.join(dir, 'lsm', 'tables', 't1.sst'));  // memtable to a table file
  lsm.registerSstablePath(table.path);
  lsm.commitFlushThrough(table.lastDurableEpoch);  // the memtable logs may now drop what the table holds
  console.log(`${table.entryCount} keys in ${path.basename(table.path)} (${table.byteSize} bytes)`);

  // A real reopen happens in another process: this child writes, flushes,
  // keeps a manifest and exits, and the open below reads what it left.
  const second = path.join(dir, 'second');
  const firstLife = `
    const { NativeLsmEngine } = require('tavrin');
    const dir = ${JSON.stringify(second)};
    const lsm = NativeLsmEngine.openWithDir(dir);
    lsm.insert('city', 'paris', 1); lsm.insert('city', 'paris', 4); lsm.insert('city', 'rome', 2);
    lsm.insertBig('age', '42', 3n);
    lsm.flushAsync(dir + '/tables/t1.sst').then((t) => {
      lsm.registerSstablePath(t.path);
      const manifest = { version: 2, sstables: [JSON.parse(t.manifestEntryJson)], last_durable_epoch: Number(t.lastDurableEpoch) };
      require('node:fs').writeFileSync(dir + '/manifest.json', JSON.stringify(manifest));
      lsm.commitFlushThrough(t.lastDurableEpoch);
      lsm.delete('city', 'paris', 4);  // after the flush: only in the log
      console.log('  first life: ' + t.entryCount + ' keys flushed (epochs through ' + t.lastDurableEpoch + '), one delete left in the log');
    });`;
  process.stdout.write(require('node:child_process').execFileSync(process.execPath, ['-e', firstLife], { cwd: __dirname }));
  const manifestJson = fs.readFileSync(path.join(second, 'manifest.json'), 'utf8');
  const reopened = tavrin.NativeLsmEngine.openWithDir(second, manifestJson);
  const entry = JSON.parse(manifestJson).sstables[0];
  const file = path.join(second, 'tables', 't1.sst');
  reopened.registerSstablePathDeferred(file, BigInt(entry.byte_size), entry.sha256, 'demo', 'reopen');
  console.log(`reopened: epoch ${reopened.currentEpoch()}, replay ${reopened.replayStatsJson()}`);
  // A small U32 list is one array container: 16 bytes of headers, then u16s.
  const ints = (buffer) => [...buffer.subarray(16)].filter((_, i) => i % 2 === 0).map((lo, i) => lo | (buffer[17 + 2 * i] << 8));
  for (const [field, value] of [['city', 'paris'], ['city', 'rome'], ['age', '42']])
    console.log(`  ${field}=${value}: [${ints(reopened.readPostingListFromPaths(field, value, [file]))}]`);
  console.log(`  live tables ${reopened.liveSstableCount()}, memtable keys ${reopened.memtableEntryCount()}`);
}

module.exports = main;
if (require.main === module) require('./run')(main);
