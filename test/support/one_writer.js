'use strict';
// The durable stores reached by a path, each as an opener, a write of entry
// n and a read of the entries written, for the one-writer tests and their
// child process (hold_store.js). `refusal(target)` is the text an open
// gets while another process holds the store, or null for a store that
// takes no lock.
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { engine } = require('./load');
const { uuid } = require('./graph');
const { rebuildParams } = require('./rebuild_family');

const opener = {
  tombstoneLog: {
    open: (file) => engine.NativeVectorTombstoneLog.open(file),
    write: (log, n) => log.appendDelete(BigInt(n), 1n),
    read: (log) => log.deletedInts().map(Number),
    refusal: (file) => `tombstone log open failed: ${file} is open in another instance (one writer per log)`,
  },
  lsmEngine: {
    open: (dir) => engine.NativeLsmEngine.openWithDir(dir),
    write: (e, n) => e.insert('f', `v${n}`, n),
    // Entries 1..k were written: k entries, each found under its value
    // (an empty posting list is the 8-byte header alone).
    read: (e) => Array.from({ length: Number(e.memtableEntryCount()) }, (_, i) => i + 1)
      .filter((n) => e.takeSnapshot([]).readPostingList('f', `v${n}`).length > 8),
    refusal: (dir) => `openWithDir(${dir}): store directory ${dir} is locked by another opener (one writer per store)`,
  },
  graphDirectory: {
    open: (dir) => new engine.NativeGraphAdjacencyIndex({ persistenceDir: dir }),
    write: (g, n) => g.addVerbWithEndpoints(uuid(n), BigInt(n), BigInt(n + 100), 'x', '', 0n),
    read: (g) => g.verbIntsToUuids([0n, 1n, 2n, 3n]).filter((u) => u !== null)
      .map((u) => parseInt(u.slice(-12), 16)),
    refusal: (dir) => `NativeGraphAdjacencyIndex: open verb-ID namespace at ${dir}: BinaryIdMapper: ` +
      `shadow-page kv: shadow_page_mmap_kv I/O: store directory ${path.join(dir, 'verb-uuid-to-int.mkv')} ` +
      'is locked by another opener (one writer per store)',
  },
  // Read-only once open: the family's files are written only by a rebuild,
  // before any open of them.
  vectorFamily: {
    open: (file) => {
      if (!fs.existsSync(file)) engine.NativeDiskAnn.rebuildFromExisting(rebuildParams(file, 0));
      return engine.NativeDiskAnn.openExisting(file);
    },
    write: () => {},
    read: (index) => [index.size()],
    refusal: () => null,
  },
};

// Runs the holder script `script` (in this folder) with `args` in a child
// process and resolves once it says "open". `release()` ends its standard
// input and resolves to its exit code.
async function holdInChild(script, args) {
  const child = spawn(process.execPath, [path.join(__dirname, script), ...args],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => { text += chunk; if (text.includes('open\n')) resolve(); });
    child.on('exit', (code) => reject(new Error(`the child ended first (exit ${code})`)));
  });
  return { release: () => { child.stdin.end(); return exited; } };
}

module.exports = { opener, holdInChild };
